// Renders the header wordmark (320 x 121, transparent) and the page icon
// (an ICO of seven PNG images, 16 to 256 px) with the system's Chromium.
// Run by hand when the artwork changes: node scripts/make-images.mjs
import { writeFileSync } from 'node:fs'
import { chromium } from 'playwright-core'

const EMBLEM = `
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
  <defs>
    <linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#3b82f6"/><stop offset="1" stop-color="#1d4ed8"/>
    </linearGradient>
  </defs>
  <path d="M32 3 L57 12 V31 C57 46 46 56 32 61 C18 56 7 46 7 31 V12 Z" fill="url(#g)"/>
  <path d="M21 21 H43 L23 43 H43" fill="none" stroke="#fff" stroke-width="6"
        stroke-linecap="round" stroke-linejoin="round"/>
</svg>`

const WORDMARK = `
<div style="width:320px;height:121px;display:flex;align-items:center;gap:14px;
            font-family:'DejaVu Sans',sans-serif;color:#f1f5f9">
  <div style="width:96px;height:96px">${EMBLEM}</div>
  <div style="display:flex;flex-direction:column;line-height:1">
    <span style="font-size:52px;font-weight:700;letter-spacing:3px">ZARN</span>
    <span style="font-size:34px;font-weight:300;letter-spacing:2px;color:#93c5fd">Vorlix</span>
  </div>
</div>`

const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]

function ico(pngs) {
  const header = Buffer.alloc(6)
  header.writeUInt16LE(0, 0)
  header.writeUInt16LE(1, 2)
  header.writeUInt16LE(pngs.length, 4)
  const dir = Buffer.alloc(16 * pngs.length)
  let offset = header.length + dir.length
  pngs.forEach(({ size, data }, i) => {
    const at = i * 16
    dir.writeUInt8(size >= 256 ? 0 : size, at)
    dir.writeUInt8(size >= 256 ? 0 : size, at + 1)
    dir.writeUInt8(0, at + 2)
    dir.writeUInt8(0, at + 3)
    dir.writeUInt16LE(1, at + 4)
    dir.writeUInt16LE(32, at + 6)
    dir.writeUInt32LE(data.length, at + 8)
    dir.writeUInt32LE(offset, at + 12)
    offset += data.length
  })
  return Buffer.concat([header, dir, ...pngs.map((p) => p.data)])
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
})
try {
  const page = await browser.newPage({ viewport: { width: 320, height: 121 } })
  await page.setContent(`<body style="margin:0;background:transparent">${WORDMARK}</body>`)
  writeFileSync('src/assets/logo.png', await page.screenshot({ omitBackground: true }))

  const pngs = []
  for (const size of ICON_SIZES) {
    await page.setViewportSize({ width: size, height: size })
    await page.setContent(
      `<body style="margin:0;background:transparent"><div style="width:${size}px;height:${size}px">${EMBLEM}</div></body>`,
    )
    pngs.push({ size, data: await page.screenshot({ omitBackground: true }) })
  }
  writeFileSync('public/favicon.ico', ico(pngs))
} finally {
  await browser.close()
}
