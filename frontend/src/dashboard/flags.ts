// The location flags, drawn as small vector images; only these countries have one.

const FLAGS: Record<string, string> = {
  AT:
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 9 6">' +
    '<rect width="9" height="6" fill="#ed2939"/><rect y="2" width="9" height="2" fill="#fff"/></svg>',
  DE:
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 5 3">' +
    '<rect width="5" height="3"/><rect y="1" width="5" height="2" fill="#D00"/>' +
    '<rect y="2" width="5" height="1" fill="#FFCE00"/></svg>',
  CH:
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">' +
    '<rect width="32" height="32" fill="#d52b1e"/>' +
    '<path d="M13 6h6v7h7v6h-7v7h-6v-7H6v-6h7z" fill="#fff"/></svg>',
  US:
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 7410 3900">' +
    '<rect width="7410" height="3900" fill="#b22234"/>' +
    '<path d="M0 450H7410M0 1050H7410M0 1650H7410M0 2250H7410M0 2850H7410M0 3450H7410" stroke="#fff" stroke-width="300"/>' +
    '<rect width="2964" height="2100" fill="#3c3b6e"/></svg>',
}

/** The flag of an upper-case country code as a data address, or "" when there is none. */
export function flagDataUri(countryCode: string): string {
  if (!Object.hasOwn(FLAGS, countryCode)) return ''
  return `data:image/svg+xml;base64,${btoa(FLAGS[countryCode])}`
}

export function flagSvg(countryCode: string): string | undefined {
  return Object.hasOwn(FLAGS, countryCode) ? FLAGS[countryCode] : undefined
}
