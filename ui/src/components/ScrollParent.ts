import { createContext, type RefObject } from "react";

// The element that scrolls the active tab's content; long lists virtualise against it.
export const ScrollParent = createContext<RefObject<HTMLElement | null>>({ current: null });
