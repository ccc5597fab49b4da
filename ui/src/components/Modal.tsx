import type { ReactNode } from "react";

// A dialog over a dimmed page.
export function Modal({ id, className, children }: { id: string; className?: string; children: ReactNode }) {
  return (
    <div className="modal-backdrop">
      <div id={id} role="dialog" aria-modal="true" className={`modal panel-in ${className ?? ""}`}>
        {children}
      </div>
    </div>
  );
}
