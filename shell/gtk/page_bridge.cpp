#include "shell/gtk/gtk_backend.hpp"

namespace zv::shell::gtk {
namespace {

// Injected at document start into the top frame of our own pages only. It
// captures the channel before any page script runs and signs every call with
// the window's key, which no other frame ever sees: a call without it cannot
// have come from this script.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.zv;
  if (!channel || window.__ZARN_SHELL__) return;
  const post = channel.postMessage.bind(channel);
  const key = '@KEY@';
  const listeners = new Map();
  let nextId = 1;

  function invoke(cmd, args) {
    let sent;
    try {
      sent = post({ cmd: String(cmd), args: args === undefined ? {} : args, key });
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    return sent.then(
      (text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.data;
        throw reply.error;
      },
      (e) => {
        throw String((e && e.message) || e);
      },
    );
  }

  async function listen(event, handler) {
    const name = String(event);
    const id = nextId++;
    listeners.set(id, { event: name, handler });
    try {
      await invoke('plugin:event|listen', { event: name, handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return () => {
      if (!listeners.delete(id)) return Promise.resolve();
      return invoke('plugin:event|unlisten', { event: name, eventId: id });
    };
  }

  function deliver(event, payload) {
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (e) {
        console.error('[shell] event handler failed', e);
      }
    }
  }

  // A primary press on a drag region moves the window, a double press toggles
  // maximise; controls inside the region and regions marked "false" keep the press.
  const controls = new Set(['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA']);
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    for (let n = e.target; n && n.nodeType === 1; n = n.parentElement) {
      if (n.hasAttribute('data-shell-drag-region')) {
        if (n.getAttribute('data-shell-drag-region') === 'false') return;
        e.preventDefault();
        const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
        invoke(cmd, {}).catch(() => {});
        return;
      }
      if (controls.has(n.tagName)) return;
    }
  }, true);

  Object.defineProperty(window, '__ZARN_SHELL__', {
    value: Object.freeze({ invoke, listen, __deliver: deliver }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";

}  // namespace

std::string page_bridge_script(std::string_view channel_key) {
  std::string out(kScript);
  const std::string_view mark = "@KEY@";
  out.replace(out.find(mark), mark.size(), channel_key);
  return out;
}

}  // namespace zv::shell::gtk
