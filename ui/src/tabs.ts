export type TabId = "scan" | "settings" | "compare" | "vault" | "manual";

export const TABS: { id: TabId; label: string; icon: string }[] = [
  { id: "scan", label: "Scanner Workspace", icon: "◉" },
  { id: "settings", label: "System Settings", icon: "⚙" },
  { id: "compare", label: "Compare Scans", icon: "⇄" },
  { id: "vault", label: "Quarantine Vault", icon: "⛁" },
  { id: "manual", label: "User Manual", icon: "☷" },
];
