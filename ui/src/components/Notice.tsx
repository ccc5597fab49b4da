import type { ReactNode } from "react";

// A dismissible line above the scan tab's content.
export function Notice({ id, tone, children, onDismiss }: { id: string; tone: "info" | "error"; children: ReactNode; onDismiss: () => void }) {
  return (
    <div id={id} className={`notice-bar ${tone} panel-in`} role={tone === "error" ? "alert" : "status"}>
      <div className="notice-text">{children}</div>
      <button className="btn small" onClick={onDismiss}>DISMISS</button>
    </div>
  );
}
