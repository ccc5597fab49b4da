import { describe, expect, test } from "vitest";
import { placeTip, type Box, type TipSide } from "../../src/logic/tutorial";

const VIEW = { width: 1100, height: 650 };
const TIP = { width: 280, height: 120 };
const box = (left: number, top: number, width: number, height: number): Box => ({ left, top, width, height });

describe("where the tutorial's tip goes", () => {
  test.each<[string, Box | null, Box[], Box | null, TipSide, [number, number]]>([
    ["a small target with room on its right", box(8, 400, 44, 40), [], null, "right", [72, 360]],
    ["a control on its right: below it", box(8, 400, 44, 40), [box(80, 380, 300, 80)], null, "below", [8, 460]],
    ["a target at the right edge: on its left", box(900, 300, 180, 40), [], null, "left", [600, 260]],
    ["a list as tall as the window below the status bars: in its lower right corner", box(80, 300, 1000, 2000), [box(80, 60, 1000, 230)], null, "inside", [784, 514]],
    ["no target: below the content", null, [], box(80, 62, 1000, 300), "free", [440, 382]],
    ["no target, content to the bottom: the lower right corner", null, [], box(80, 62, 1000, 600), "free", [804, 514]],
    ["no free side: the side that covers least", box(400, 250, 300, 150), [box(0, 0, 1100, 240), box(0, 410, 1100, 240), box(700, 240, 400, 170), box(100, 265, 50, 120)], null, "left", [100, 265]],
  ])("%s", (_what, target, controls, content, side, [left, top]) => {
    const p = placeTip(target, TIP, VIEW, controls, content);
    expect([p.side, Math.round(p.left), Math.round(p.top)]).toEqual([side, left, top]);
  });

  test("the arrow points at the target's middle", () => {
    const p = placeTip(box(8, 400, 44, 40), TIP, VIEW, []);
    expect(p.top + p.arrow).toBe(420);
    const q = placeTip(box(500, 300, 100, 30), TIP, VIEW, [box(600, 200, 500, 200), box(100, 200, 400, 200)]);
    expect(q.side).toBe("below");
    expect(q.left + q.arrow).toBe(550);
  });
});
