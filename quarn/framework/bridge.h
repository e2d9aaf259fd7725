// The page side of the command bridge: the script every application page runs before its own
// scripts. It defines `window.__QUARN__`:
//
//   invoke(command, args?)      -> Promise of the JSON reply; rejects with the failure value
//                                  (a text) unchanged. `args` is an object, or bytes (a typed
//                                  array / ArrayBuffer) sent as a byte body.
//   listen(event, handler)      -> Promise of an unlisten function; `handler` receives
//                                  {event, id, windowLabel, payload}
//   emit(event, payload?)       -> to every window;  emitTo(label, event, payload?) -> one window
//   windowLabel                 -> the label of the page's own window
//   settle(page, call, ok, value)
//                               -> used by the native side only: ends call number `call` of
//                                  the page load `page` (an answer to an earlier load is dropped)
//   dispatch(event, payload), dispatchBatch([[event, payload], ...])
//                               -> used by the native side only: deliver events to the listeners
//
// Calls travel as one JSON text over the WebKit script-message handler "quarn", numbered by the
// page and naming the page load they come from (a reload starts the numbers again); the answer
// comes back as a function run in the page's top frame that settles that number of that load
// (`kSettleFunction`), with the answer's JSON text as an argument (never as script text). Each
// page carries a per-window token, and the script is injected only into the top frame of the
// application's own origin; the native side also checks the
// address the webview shows, so frames and pages from elsewhere reach nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace framework {

// `frame_token` is the window's frame-report token (below), handed to the page as
// `__QUARN__.frameReportToken`.
std::string bridge_script(std::string_view token, std::string_view label,
                          std::string_view plugin_scripts, std::string_view frame_token);

// Where a frame of the application's page is: a page framed there (the preview panel's browser
// tab) is of another origin, so the application can read neither its address nor its title, and
// cannot learn where a link the user clicked inside it went. This script runs, in a script world
// of its own (`kFrameReportWorld`), in every frame whose parent is the top frame. When the frame's
// document has been parsed it posts {quarnFrame: frame_token, url, title} to the parent; when the
// user clicks a link to another page there it posts {quarnFrame: frame_token, follow: address}
// instead of following it (the window's navigation policy cannot tell a frame's link from one of
// the application's own page, which it hands to the system's browser). The frame's own scripts
// cannot read the token (it lives in the other world), so a message carrying it comes from this
// script; the application also checks that the message's source is its frame.
std::string frame_report_script(std::string_view frame_token);
inline constexpr std::string_view kFrameReportWorld = "quarn-frame-report";

// The body of the function (Window::call_function) that ends the page's call number `call`:
// resolved with the value, or rejected with it. Its arguments are `page` (the page load the call
// came from), `call` (the number), `ok` ("true" or "false") and `value` (the value's JSON text).
extern const std::string_view kSettleFunction;

// The body of the function (Window::call_function) that delivers one event to a page's
// listeners: its arguments are `event`, the event's name, and `payload`, the JSON text of its
// payload.
extern const std::string_view kDispatchFunction;
// The same for a payload that is a text, with `payload` the text itself: the page has no JSON to
// parse (a terminal's output is megabytes of it).
extern const std::string_view kDispatchTextFunction;
// The same for the events of one batch (App::send_to_page): `batch` is the JSON text of
// [[event, payload], ...], in the order they were sent.
extern const std::string_view kDispatchBatchFunction;

}  // namespace framework
