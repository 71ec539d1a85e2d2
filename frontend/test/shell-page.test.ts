import { afterEach, describe, expect, it } from 'vitest'
import { getCurrentWindow, invoke, isInsideShell, listen, NOT_IN_SHELL, check } from '@shell'
import { installFakeShell, removeFakeShell } from './fake-shell'

afterEach(removeFakeShell)

describe('shell page interface', () => {
  it('knows the shell only by its marker', () => {
    expect(isInsideShell()).toBe(false)
    installFakeShell()
    expect(isInsideShell()).toBe(true)
  })

  it.each([
    ['invoke', () => invoke('get_state')],
    ['listen', () => listen('flow:vpn', () => {})],
    ['the updater check', () => check()],
    ['a window button', () => getCurrentWindow().minimize()],
  ])('outside the shell, %s rejects with a plain text', async (_name, call) => {
    await expect(call()).rejects.toBe(NOT_IN_SHELL)
  })

  it('passes an empty argument object when none is given, and rejects instead of throwing', async () => {
    const core = installFakeShell({
      replies: {
        explode: () => {
          throw 'Command explode not found'
        },
      },
    })
    await invoke('get_version')
    expect(core.calls).toEqual([{ cmd: 'get_version', args: {} }])
    await expect(invoke('explode')).rejects.toBe('Command explode not found')
  })

  it('turns an updater answer into an update record, and nothing into null', async () => {
    const core = installFakeShell()
    await expect(check()).resolves.toBeNull()
    core.replies['plugin:updater|check'] = {
      data: { rid: 1, currentVersion: '0.13.0', version: '0.14.0', date: null, body: 'x', rawJson: {} },
    }
    await expect(check()).resolves.toMatchObject({ rid: 1, version: '0.14.0', body: 'x', date: undefined })
  })

  it('streams download progress on a channel of its own and releases it', async () => {
    const core = installFakeShell()
    core.replies['plugin:updater|check'] = {
      data: { rid: 4, currentVersion: '0.13.0', version: '0.14.0', body: '', rawJson: {} },
    }
    core.replies['plugin:updater|download'] = (args) => {
      core.emit(args.onEvent as string, { event: 'Progress', data: { chunkLength: 10 } })
      return null
    }
    const update = await check()
    const seen: unknown[] = []
    await update!.download((p) => seen.push(p))
    expect(seen).toEqual([{ event: 'Progress', data: { chunkLength: 10 } }])
    const channel = core.calls.find((c) => c.cmd === 'plugin:updater|download')!.args.onEvent as string
    expect(core.listeners(channel)).toBe(0)
  })
})
