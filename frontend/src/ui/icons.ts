// The page's icons by name: each a drawing on a 16-unit grid in the current
// text colour. Screens choose an icon by its name, never by a display text.

type Shape =
  | { tag: 'path'; d: string; fill?: 'currentColor'; width?: number }
  | { tag: 'circle'; cx: number; cy: number; r: number; fill?: 'currentColor'; width?: number }
  | { tag: 'rect'; x: number; y: number; w: number; h: number; rx: number; width?: number }

const path = (d: string, width = 1.5): Shape => ({ tag: 'path', d, width })
const dot = (cx: number, cy: number, r: number): Shape => ({ tag: 'circle', cx, cy, r, fill: 'currentColor' })

export const ICONS = {
  'sign-out': [path('M6 2.5H3.5a1 1 0 0 0-1 1v9a1 1 0 0 0 1 1H6M10.5 11l3-3-3-3M13.5 8H6')],
  'sign-in': [path('M10 2.5h2.5a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H10M6 11l3-3-3-3M9 8H2.5')],
  back: [path('M13 8H3M7 4 3 8l4 4')],
  help: [
    { tag: 'circle', cx: 8, cy: 8, r: 6.5 },
    path('M6.2 6.2a1.9 1.9 0 1 1 2.6 1.8c-.5.2-.8.6-.8 1.1v.4'),
    dot(8, 11.6, 0.9),
  ],
  minimize: [path('M2 8h12', 1.9)],
  close: [path('M3 3l10 10M13 3 3 13', 1.9)],
  shield: [path('M8 1.9 13 3.7v3.8c0 3.1-2.1 5.6-5 6.7-2.9-1.1-5-3.6-5-6.7V3.7Z')],
  'shield-check': [
    path('M8 1.9 13 3.7v3.8c0 3.1-2.1 5.6-5 6.7-2.9-1.1-5-3.6-5-6.7V3.7Z'),
    path('m5.9 8 1.5 1.5 2.8-2.9'),
  ],
  refresh: [path('M13.5 8a5.5 5.5 0 1 1-1.6-3.9M13.5 2.5v3h-3', 1.6)],
  cross: [path('m4 4 8 8M12 4l-8 8', 1.6)],
  check: [path('m3.4 8.2 3 3L12.6 5', 1.8)],
  'circle-cross': [{ tag: 'circle', cx: 8, cy: 8, r: 6.8 }, path('M5.5 5.5l5 5M10.5 5.5l-5 5')],
  key: [{ tag: 'circle', cx: 5, cy: 8, r: 2.6, width: 1.4 }, path('M7.6 8h6M11.5 8v2.4M13.6 8v1.6', 1.4)],
  chip: [
    { tag: 'rect', x: 4, y: 4, w: 8, h: 8, rx: 1.2, width: 1.4 },
    path('M6.5 2v2M9.5 2v2M6.5 12v2M9.5 12v2M2 6.5h2M2 9.5h2M12 6.5h2M12 9.5h2', 1.2),
  ],
  server: [
    { tag: 'rect', x: 2.5, y: 2.5, w: 11, h: 4.5, rx: 1, width: 1.4 },
    { tag: 'rect', x: 2.5, y: 9, w: 11, h: 4.5, rx: 1, width: 1.4 },
    dot(5, 4.75, 0.8),
    dot(5, 11.25, 0.8),
  ],
  gear: [
    { tag: 'circle', cx: 8, cy: 8, r: 2.2, width: 1.4 },
    path('M8 1.8v2M8 12.2v2M1.8 8h2M12.2 8h2M3.6 3.6l1.4 1.4M11 11l1.4 1.4M3.6 12.4 5 11M11 5l1.4-1.4', 1.4),
  ],
  terminal: [path('m3 4.5 3.5 3.5L3 11.5M8.5 12H13')],
  cloud: [path('M4.5 12.5a3 3 0 0 1-.3-6 4 4 0 0 1 7.6-.9 3.2 3.2 0 0 1-.3 6.9Z', 1.4)],
  monitor: [{ tag: 'rect', x: 2, y: 3, w: 12, h: 8, rx: 1.2, width: 1.4 }, path('M6 14h4M8 11v3', 1.4)],
  globe: [
    { tag: 'circle', cx: 8, cy: 8, r: 6, width: 1.4 },
    path('M2 8h12M8 2c1.8 1.7 2.6 3.7 2.6 6S9.8 12.3 8 14M8 2C6.2 3.7 5.4 5.7 5.4 8s.8 4.3 2.6 6', 1.2),
  ],
  external: [path('M5.3 3.3h7.4v7.4M12.7 3.3 4 12', 1.6)],
} satisfies Record<string, readonly Shape[]>

export type IconName = keyof typeof ICONS
export type { Shape }
