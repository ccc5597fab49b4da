// A tab whose view is not part of this build yet.
export function PlaceholderView({ title }: { title: string }) {
  return (
    <section className="panel placeholder panel-in" id="placeholder-view">
      <h2>{title}</h2>
      <p>This view is not available in this build yet.</p>
    </section>
  );
}
