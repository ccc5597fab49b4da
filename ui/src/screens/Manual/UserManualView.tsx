// The built-in manual, the "manual" tab.
export function UserManualView({ onClose }: { onClose: () => void }) {
  return (
    <article id="user-manual" className="manual panel-in">
      <header className="manual-head">
        <div>
          <h1>Kestralune User Manual</h1>
          <p className="manual-subtitle">Operational Guidelines &amp; Quick Start Guide</p>
        </div>
        <button className="btn icon" id="manual-close" title="Close" onClick={onClose}>✕</button>
      </header>

      <section className="panel manual-section">
        <h2>1. Introduction to Kestralune</h2>
        <p>
          Kestralune finds and cleans up duplicate audio files in your music folders. Instead of relying on file
          names, sizes or tags, it decodes the audio itself and computes acoustic hashes of every track
          ("Constellation Hashing") with fast Fourier transforms. The same recording is therefore found across
          bitrates, formats (MP3, FLAC, APE), tags and file names.
        </p>
      </section>

      <section className="panel manual-section">
        <h2>2. Interface Themes &amp; Layout</h2>
        <p>Kestralune features a borderless, custom-styled window with a double-themed design:</p>
        <ul>
          <li>
            <strong>Default Dark Theme (Default):</strong> deep obsidian shades ("#0C0C10") with frosted-glass panels,
            glowing blue and orange accents and smooth animations.
          </li>
          <li>
            <strong>Light Studio Theme</strong>: a warm cream workspace ("#F4F0E6"), an ivory header ("#FDFBF7") and
            charcoal text ("#1e293b").
          </li>
          <li>
            <strong>Borderless Controls:</strong> drag the window by its custom title bar; the minimize, maximize and
            close buttons sit at the top right.
          </li>
        </ul>
      </section>

      <section className="panel manual-section">
        <h2>3. Configuration Parameters &amp; Default Thresholds</h2>
        <p>
          All audio processing thresholds are fully customizable within the <strong>System Settings</strong> panel:
        </p>
        <ul>
          <li>
            <strong>Similarity Threshold:</strong> 20 % by default (10 % to 100 %). How alike two tracks must sound
            to count as duplicates; 85 % to 95 % avoids false matches between tracks with similar beats.
          </li>
          <li>
            <strong>Minimum Matching Hashes:</strong> 10 by default (2 to 50). The number of matching acoustic tokens
            needed to confirm a duplicate.
          </li>
          <li>
            <strong>Max Processing Threads:</strong> Optimal Hardware Allocation. At launch the logical cores are
            detected and the default becomes Total Cores - 2, at least 1.
          </li>
          <li>
            <strong>Max Duration Variance (%):</strong> 5 % by default (1 % to 100 %). Pairs whose lengths differ by
            more are not compared.
          </li>
          <li>
            <strong>Minimum File Duration (Seconds):</strong> 10 s by default (1 s to 300 s). Shorter files are
            skipped during indexing, keeping alerts, ringtones and short effects out of the results.
          </li>
        </ul>
      </section>

      <section className="panel manual-section">
        <h2>4. Playback Engine &amp; Control Operations</h2>
        <p>Every file is previewed through a native low-latency playback engine.</p>
        <ul>
          <li>
            <strong>Standard Audio Formats (MP3, FLAC, WAV):</strong> streamed and decoded on the fly. Playback starts
            in under 5ms.
          </li>
          <li>
            <strong>Monkey&apos;s Audio Lossless format (.ape):</strong> decoded sequentially on a background thread
            that pre-buffers up to 8 frames of samples ahead.
          </li>
          <li>
            <strong>Sample-Accurate Seeking:</strong> coarse seeks land on a time computed from the track&apos;s time
            base, so the slider lines up with what you hear; APE files re-open their file cursor and skip samples.
          </li>
          <li>
            <strong>Scan Controls:</strong> Includes Pause and Resume scanning capabilities, halting background worker
            threads safely in <strong>100ms</strong> idle loops when paused.
          </li>
        </ul>
      </section>

      <div className="manual-foot">
        <button className="btn primary" id="manual-get-started" onClick={onClose}>Get Started</button>
      </div>
    </article>
  );
}
