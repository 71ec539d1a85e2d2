#include <utility>

#include "shell/gtk/gtk_backend.hpp"

namespace zv::shell::gtk {
namespace {

// Injected at document start into the top frame of our own pages only. It
// captures the channel before any page script runs and signs every call with
// the window's key, which no other frame ever sees: a call without it cannot
// have come from this script.
//
// A document of our origin in another frame could still reach this object
// through `parent`, so calls whose values were made in another realm (the
// arguments, a listener) are refused, and so is a call without arguments,
// whose realm cannot be told. Such a frame never loads in the first place;
// this is the second line. Events are handed in with a key of their own, so
// a page script that calls __deliver reaches no listener.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.zv;
  if (!channel || window.__ZARN_SHELL__) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const key = '@KEY@';
  const eventKey = '@EVENT_KEY@';
  const listeners = new Map();
  const protoOf = Object.getPrototypeOf;
  const apply = Reflect.apply;
  const isPrototypeOf = Object.prototype.isPrototypeOf;
  const ownObject = Object.prototype;
  const ownFunction = Function.prototype;
  let nextId = 1;

  const ownArgs = (args) => args !== null && typeof args === 'object' && protoOf(args) === ownObject;
  const ownFunctionValue = (f) => typeof f === 'function' && apply(isPrototypeOf, ownFunction, [f]);

  // The backend logs the refusal and answers it like any refused call.
  function refuse(cmd) {
    return send({ cmd: String(cmd), args: {}, key, foreign: true });
  }

  function send(message) {
    let sent;
    try {
      // The backend reads the message as JSON; posting a JSON copy spares
      // WebKit values it cannot clone (a Proxy such as a reactive list), a
      // call with which would never settle.
      sent = post(parse(stringify(message)));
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

  function invoke(cmd, args) {
    if (!ownArgs(args)) return refuse(cmd);
    return send({ cmd: String(cmd), args, key });
  }

  async function listen(event, handler) {
    if (!ownFunctionValue(handler)) return refuse('plugin:event|listen');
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

  function deliver(k, event, payload) {
    if (k !== eventKey) return;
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

std::string page_bridge_script(std::string_view channel_key, std::string_view event_key) {
  std::string out(kScript);
  for (auto [mark, value] : {std::pair{std::string_view("@KEY@"), channel_key},
                             std::pair{std::string_view("@EVENT_KEY@"), event_key}}) {
    out.replace(out.find(mark), mark.size(), value);
  }
  return out;
}

}  // namespace zv::shell::gtk
