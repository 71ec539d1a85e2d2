// The page with a keyboard and a screen reader: where the focus goes and what
// is announced, in Chromium.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { emit, pagePerTest } from './harness'

const USER = {
  sub: 'u-1',
  name: 'Anna Muster',
  email: 'anna.muster@example.test',
  groups: ['vpn-access'],
  rdpservers: [],
  webapps: [],
  sshservers: [],
}
const PASSWORD = 'Pw3xQ9aZ7bC1dE5fG2hJ'

const { show } = pagePerTest()

/** What has the focus: its tag, its text or label, and whether it lies in the selector's element. */
const focused = (page: Page, inside = 'body') =>
  page.evaluate((sel) => {
    const el = document.activeElement
    return {
      tag: el?.tagName.toLowerCase() ?? null,
      text: (el?.getAttribute('aria-label') ?? el?.textContent ?? '').trim(),
      inside: el ? document.querySelector(sel)?.contains(el) === true : false,
    }
  }, inside)

describe('focus', () => {
  it('moves to the heading of each new screen', async () => {
    const page = await show('/', { replies: { preflight_run: { data: null } } })
    await page.waitForSelector('[data-view="login"]')
    await page.focus('#login-email')

    await emit(page, 'vorlix:state-change', { screen: 'preflight', user: USER, apps: [] })
    await page.waitForFunction(() => document.activeElement?.closest('[data-view="preflight"]') != null)
    expect(await focused(page, '[data-view="preflight"] .head')).toEqual({ tag: 'h1', text: 'System wird geprüft', inside: true })

    await page.click('button[aria-label="Support und Diagnose öffnen"]')
    await page.waitForFunction(() => document.activeElement?.closest('[data-view="support"]') != null)
    expect(await focused(page)).toMatchObject({ tag: 'h2', text: 'App' })

    await page.click('button[aria-label="Zurück"]')
    await page.waitForFunction(() => document.activeElement?.closest('[data-view="preflight"]') != null)
    expect(await focused(page)).toMatchObject({ tag: 'h1' })
  })

  it('when the form turns into the waiting panel and back, stays on the panel', async () => {
    const authenticating = { state: 'authenticating', auth_url: 'https://id.example.test/a', port: 4000 }
    const page = await show('/', { replies: { auth_begin_login: { data: null, events: [['flow:auth', authenticating]] } } })
    await page.fill('#login-email', 'anna.muster@example.test')
    await page.press('#login-email', 'Enter')
    await page.waitForSelector('.waiting-panel .cancel-button')
    await page.waitForFunction(() => document.activeElement?.classList.contains('cancel-button') === true)
    expect(await page.getAttribute('.status-text', 'role')).toBe('status')
    await page.waitForSelector('.browser-link')
    expect(await page.textContent('.status-text')).toBe('Authentifizierung im Browser abschließen …')
    // "Abbrechen" by keyboard: the form's controls stay disabled until the flow
    // ends, so the focus goes to the title; once the flow has ended, to the field.
    await page.keyboard.press('Enter')
    await page.waitForSelector('.login-form')
    await page.waitForFunction(() => document.activeElement?.classList.contains('title') === true)
    await emit(page, 'flow:auth', { state: 'logged_out' })
    await page.waitForSelector('.signed-out')
    await page.keyboard.press('Tab')
    expect(await focused(page)).toMatchObject({ tag: 'input' })
  })
})

describe('live status', () => {
  it('the preflight progress and the header are announced as they change', async () => {
    const page = await show('/', { replies: { preflight_run: { hang: true } } })
    await emit(page, 'vorlix:state-change', { screen: 'preflight', user: USER, apps: [] })
    await emit(page, 'flow:preflight', { state: 'running', phase: 'auth', completed: 0, total: 3 })
    await page.waitForSelector('.progress-box')
    expect(await page.getAttribute('.progress-box', 'role')).toBe('status')
    expect(await page.textContent('.progress-box')).toBe('Prüfe Berechtigung… (0/3)')
    expect(await page.getAttribute('.preflight-view .head', 'aria-live')).toBe('polite')
  })
})

describe('the archive password dialog', () => {
  it('takes the focus, keeps Tab inside, and Escape closes it with the password', async () => {
    const page = await show('/', {
      replies: { create_diagnostics_bundle: { data: { path: '/home/anna/Desktop/zarn-diag.zip', password: PASSWORD } } },
    })
    await page.click('button[aria-label="Support und Diagnose öffnen"]')
    await page.waitForSelector('[data-view="support"] .bundle-button')
    await page.click('.bundle-button')
    await page.waitForSelector('dialog.dialog[open]')
    expect(await page.$eval('dialog.dialog', (d) => d.matches(':modal'))).toBe(true)
    expect(await focused(page, '.dialog')).toMatchObject({ inside: true, tag: 'button' })

    const seen: string[] = []
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key)
      const now = await focused(page, '.dialog')
      expect(now.inside, `focus after ${key}`).toBe(true)
      seen.push(now.text)
    }
    // both of its buttons were reached
    expect(new Set(seen)).toEqual(new Set(['In Zwischenablage kopieren', 'Ich habe das Passwort gespeichert']))

    await page.keyboard.press('Escape')
    await page.waitForSelector('.dialog', { state: 'detached' })
    expect(await page.content()).not.toContain(PASSWORD)
  })
})
