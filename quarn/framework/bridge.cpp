/*
 * Carries traffic between the application's pages and native code. The script texts become
 * runnable once their placeholders are filled in, and the short function bodies let the native
 * side settle calls and deliver events through `window.__QUARN__`. In the other direction,
 * `handle_page_call` checks where a call comes from, marks it with its window and page load, and
 * routes it to the application's handler or to a plugin. Plugin operations also need the
 * authority's consent.
 */
#include "quarn/framework/bridge.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "quarn/framework/app.h"
#include "quarn/framework/log.h"

namespace framework {
namespace {

// The @...@ marks are replaced by JSON texts that bring their own quotes, so none stand around
// them here. A second run in the same page returns at once, and the frozen, non-configurable
// property cannot be replaced by page scripts. `listen` stores the handler before it calls the
// native side, so an event that arrives before the answer is still delivered, and removes it if
// the call fails. `dispatch` walks a copy of the listeners, so handlers may add or remove some
// meanwhile, and one that throws does not stop the rest.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  if (window.__QUARN__) return;
  const token = @TOKEN@;
  const label = @LABEL@;
  const frameReportToken = @FRAME_TOKEN@;
  const channel = window.webkit.messageHandlers.quarn;
  const listeners = new Map();
  let nextId = 1;

  // Calls in flight by number; the native side settles each one once through settle(). Numbers
  // start again with every page load of the window, so each call also names this page: an answer
  // to a call of the page before a reload, still on its way, must not settle this page's call of
  // the same number.
  const calls = new Map();
  let nextCall = 1;
  const page = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('-');

  function invoke(cmd, args) {
    let body = args === undefined ? {} : args;
    let bytes = false;
    if (body instanceof ArrayBuffer) body = new Uint8Array(body);
    if (ArrayBuffer.isView(body)) {
      body = Array.from(new Uint8Array(body.buffer, body.byteOffset, body.byteLength));
      bytes = true;
    }
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let message = JSON.stringify({ token, page, id, cmd: String(cmd), args: body, bytes });
      // A lone surrogate in a text has no UTF-8 form: the native side cannot read its escape and
      // would drop the whole call unanswered. Such texts go with U+FFFD in its place (the test
      // also matches an escaped backslash before "ud800", which only costs the second pass).
      if (/\\ud[89a-f]/.test(message))
        message = JSON.stringify({ token, page, id, cmd: String(cmd), args: body, bytes }, wellFormed);
      calls.set(id, { resolve, reject });
      Promise.resolve(channel.postMessage(message)).catch((e) => {
        if (calls.delete(id)) reject(String(e));
      });
    });
  }

  function wellFormed(key, value) {
    return typeof value === 'string' ? value.toWellFormed() : value;
  }

  function settle(to, id, ok, value) {
    if (to !== page) return;
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  async function listen(event, handler) {
    const id = nextId++;
    let byEvent = listeners.get(event);
    if (!byEvent) listeners.set(event, (byEvent = new Map()));
    byEvent.set(id, handler);
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (e) {
      byEvent.delete(id);
      throw e;
    }
    return () => {
      const m = listeners.get(event);
      if (!m || !m.delete(id)) return;
      invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  function dispatch(event, payload) {
    const byEvent = listeners.get(event);
    if (!byEvent) return;
    for (const [id, handler] of [...byEvent]) {
      try {
        handler({ event, id, windowLabel: label, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // The events the native side sent during one turn of its main loop, in order: [event, payload].
  function dispatchBatch(batch) {
    for (const [event, payload] of batch) dispatch(event, payload);
  }

  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload });
  const emitTo = (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload });

  Object.defineProperty(window, '__QUARN__', {
    value: Object.freeze({ invoke, listen, emit, emitTo, dispatch, dispatchBatch, settle, windowLabel: label, frameReportToken }),
    writable: false,
    configurable: false,
  });

  // Warnings and errors of the native log reach the page's console.
  listen('log-record', ({ payload }) => {
    if (!payload) return;
    if (payload.level <= 1) console.error(payload.message);
    else if (payload.level === 2) console.warn(payload.message);
    else console.log(payload.message);
  }).catch(() => {});
})();
)JS";

// Acts only in direct children of the top frame; the top page and deeper frames return at once.
// Links are resolved against the document's base address, and one that cannot be parsed is left to
// the browser. For a jump within the page, only the parts before "#" are compared: from /a#x a
// link to "#y" becomes /a#y, which has the same part and is not reported.
constexpr std::string_view kFrameReport = R"JS((function () {
  'use strict';
  if (window === window.top || window.parent !== window.top) return;
  const token = @FRAME_TOKEN@;
  const post = (message) => window.parent.postMessage(Object.assign({ quarnFrame: token }, message), '*');
  post({ url: String(location.href), title: String(document.title || '') });
  // The window cannot tell a link followed in a frame from one followed in its own page, and hands
  // both to the system's browser: a plain click on a link to another page of this frame asks the
  // application to show that page in the frame instead. Clicks the page handled itself, with a
  // modifier, on a download or for another target are left alone, and so is a jump within the page.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest('a[href], area[href]') : null;
    if (!link || link.hasAttribute('download')) return;
    const target = (link.getAttribute('target') || '').trim().toLowerCase();
    if (target !== '' && target !== '_self') return;
    let to;
    try {
      to = new URL(link.getAttribute('href'), document.baseURI);
    } catch (error) {
      return;
    }
    if (to.protocol !== 'http:' && to.protocol !== 'https:' && to.protocol !== location.protocol) return;
    if (to.hash && to.href.split('#')[0] === location.href.split('#')[0]) return;
    e.preventDefault();
    post({ follow: to.href });
  });
})();
)JS";

// `what` must not be empty, or the search would match at every position and never end. Stepping
// over the inserted text keeps a replacement that contains `what` from being replaced again.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size())
    s.replace(pos, what.size(), with);
}

}  // namespace

std::string bridge_script(std::string_view token, std::string_view label,
                          std::string_view plugin_scripts, std::string_view frame_token) {
  std::string s(kBridge);
  replace_all(s, "@TOKEN@", to_json_text(std::string(token)));
  replace_all(s, "@LABEL@", to_json_text(std::string(label)));
  replace_all(s, "@FRAME_TOKEN@", to_json_text(std::string(frame_token)));
  // Appended after the replacements, so marks inside plugin scripts stay untouched, and after the
  // bridge, so `window.__QUARN__` exists when they run.
  s += plugin_scripts;
  return s;
}

// Needs the same token that `bridge_script` got for the window, since the page compares a frame's
// messages with its `frameReportToken`.
std::string frame_report_script(std::string_view frame_token) {
  std::string s(kFrameReport);
  replace_all(s, "@FRAME_TOKEN@", to_json_text(std::string(frame_token)));
  return s;
}

// The arguments are texts, and the conversions matter: the page's map is keyed by numbers, so "7"
// would not find call 7, and the text "false" would count as true without the comparison. On a
// page where the bridge has not run, the guard makes this do nothing.
const std::string_view kSettleFunction =
    "if (window.__QUARN__) window.__QUARN__.settle(page, Number(call), ok === 'true', JSON.parse(value));";

const std::string_view kDispatchFunction =
    "if (window.__QUARN__) window.__QUARN__.dispatch(event, JSON.parse(payload));";
const std::string_view kDispatchTextFunction = "if (window.__QUARN__) window.__QUARN__.dispatch(event, payload);";
// The whole batch is parsed once, and `dispatchBatch` expects each element to be a two-part array.
const std::string_view kDispatchBatchFunction =
    "if (window.__QUARN__) window.__QUARN__.dispatchBatch(JSON.parse(batch));";

// Each path either rejects the call or hands it on, so the page's promise is not left waiting
// here. The origin and token test comes first, before the call is given its window, application or
// page load.
void App::handle_page_call(Window& window, Invocation call, bool trusted_origin,
                           std::string_view token) {
  if (!trusted_origin || token != window.bridge_token()) {
    log::warn(log::kWebviewTarget, "refused {} from {}", call.command, window.current_uri());
    call.reject(fmt::format("Command {} not allowed from this origin", call.command));
    return;
  }
  call.window_label = window.label();
  // `shared_from_this` requires that a `shared_ptr` already owns the application; otherwise it
  // throws.
  call.app = shared_from_this();
  {
    // The lock covers only this lookup and is released before any handler runs. A window without
    // an entry leaves `page_load` as it came.
    std::lock_guard lock(labels_mutex_);
    if (const auto it = page_loads_.find(call.window_label); it != page_loads_.end()) call.page_load = it->second;
  }

  constexpr std::string_view kPluginPrefix = "plugin:";
  if (!call.command.starts_with(kPluginPrefix)) {
    // The name and responder are copied first because the call is moved into the handler. If the
    // handler is unset or returns false, the rejection is built from these copies.
    const std::string name = call.command;
    auto responder = call.responder;
    if (!invoke_ || !invoke_(std::move(call)))
      Invocation{name, {}, {}, {}, {}, responder, {}}.reject(fmt::format("Command {} not found", name));
    return;
  }

  // For "plugin:event|listen" the rest is "event|listen", the bar is at 5, the plugin is "event"
  // and the operation "listen". Without a bar, `target` stays null and the call is answered as not
  // found.
  const std::string_view rest = std::string_view(call.command).substr(kPluginPrefix.size());
  const std::size_t bar = rest.find('|');
  Plugin* target = nullptr;
  std::string_view op;
  if (bar != std::string_view::npos) {
    target = plugin(rest.substr(0, bar));
    op = rest.substr(bar + 1);
  }
  bool known = false;
  if (target != nullptr)
    for (const auto o : target->operations())
      if (o == op) {
        op = o;  // keep a view that outlives the invocation's text
        known = true;
      }
  if (!known) {
    call.reject(fmt::format("Command {} not found", call.command));
    return;
  }
  // Asked only for operations the plugin lists, so an unknown one is reported as not found and a
  // refused one with the authority's own error.
  auto access = context_.authority.check(call.command, window.label(), true);
  if (!access) {
    call.reject(access.error());
    return;
  }
  call.access = std::move(*access);
  target->handle(op, std::move(call));
}

}  // namespace framework
