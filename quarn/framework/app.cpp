#include "quarn/framework/app.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/core.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "quarn/framework/bridge.h"
#include "quarn/framework/gl_renderer.h"
#include "quarn/framework/log.h"
#include "quarn/framework/plugins/core_plugins.h"
#include "quarn/framework/startup_trace.h"

namespace framework {
namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  startup_mark(path ? path : "request");
  std::optional<ServedAsset> served;
  if (app->context().assets != nullptr)
    served = serve_asset(*app->context().assets, path ? path : "", app->context().content_security_policy);
  if (!served) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset for %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const auto size = static_cast<gint64>(served->bytes.size());
  auto* owned = new std::vector<std::uint8_t>(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                             owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  const std::string mime(served->mime_type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  startup_mark("served");
}

void finish_not_found(WebKitURISchemeRequest* request, const char* uri) {
  GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no local file for %s", uri ? uri : "");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// "quarn-page://<host>/<path>": a file below the folder registered under <host>, read on the
// blocking pool. Its pages run under that address's origin, never the application's.
void on_local_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  std::optional<std::filesystem::path> file;
  if (parsed != nullptr) {
    const char* host = g_uri_get_host(parsed);
    const char* path = g_uri_get_path(parsed);
    // An escaped NUL or separator makes the unescape fail, and with it the request.
    char* decoded = path != nullptr ? g_uri_unescape_string(path, nullptr) : nullptr;
    if (host != nullptr && decoded != nullptr) file = app->local_pages().resolve(host, decoded);
    g_free(decoded);
    g_uri_unref(parsed);
  }
  if (!file) return finish_not_found(request, uri);
  g_object_ref(request);
  AppHandle handle = app->handle();
  app->runtime().spawn_blocking([handle, request, file = std::move(*file)] {
    std::ifstream in(file, std::ios::binary);
    auto* bytes = new std::string();
    if (in) bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const bool ok = static_cast<bool>(in) || in.eof();
    const std::string mime(local_page_mime_type(file));
    handle->post([request, bytes, ok, mime] {
      if (!ok) {
        delete bytes;
        finish_not_found(request, webkit_uri_scheme_request_get_uri(request));
        g_object_unref(request);
        return;
      }
      const auto size = static_cast<gint64>(bytes->size());
      GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
      g_bytes_unref(body);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
      g_object_unref(stream);
      webkit_uri_scheme_response_set_content_type(response, mime.c_str());
      webkit_uri_scheme_response_set_status(response, 200, nullptr);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(request);
    });
  });
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<App*>(data);
  // The session drives the main window, which was created for it.
  Window* main = app->window("main");
  if (main == nullptr) {
    const auto all = app->windows();
    if (all.empty()) return nullptr;
    main = all.front();
  }
  return main->webview();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<App*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().identity.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->context().identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

}  // namespace

App::App(Context context, std::vector<std::string> args)
    : context_(std::move(context)),
      paths_(context_.identity.identifier),
      args_(std::move(args)),
      main_thread_(std::this_thread::get_id()),
      runtime_(std::make_unique<Runtime>()) {
  automation_ = std::ranges::find(args_, std::string("--automation")) != args_.end();
}

App::~App() {
  finish_gl_probe();
  windows_.clear();
  runtime_->stop(true);
}

void App::post(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

namespace {

// A text payload that a GVariant string can carry as it is (valid UTF-8 without NUL) goes to the
// page as that string, without a JSON text to parse there; any other payload as its JSON text.
EventPayload event_payload(const nlohmann::json& payload) {
  if (payload.is_string()) {
    const auto& text = payload.get_ref<const std::string&>();
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return {true, text};
  }
  return {false, to_json_text(payload)};
}

}  // namespace

base::Status App::emit(std::string_view event, const nlohmann::json& payload) {
  post([self = shared_from_this(), event = std::string(event), p = event_payload(payload)] {
    for (const auto& [label, _] : self->listeners_) self->deliver_event(label, event, p);
  });
  return {};
}

base::Status App::emit_json_text(std::string_view event, std::string json_text) {
  post([self = shared_from_this(), event = std::string(event), p = EventPayload{false, std::move(json_text)}] {
    for (const auto& [label, _] : self->listeners_) self->deliver_event(label, event, p);
  });
  return {};
}

base::Status App::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  post([self = shared_from_this(), label = std::string(label), event = std::string(event),
        p = event_payload(payload)] { self->deliver_event(label, event, p); });
  return {};
}

void App::deliver_event(std::string_view label, std::string_view event, const EventPayload& payload) {
  const auto l = listeners_.find(label);
  if (l == listeners_.end() || l->second.find(event) == l->second.end()) return;
  send_to_page(label, PageItem{PageItem::Kind::event, std::string(event), 0, false, payload});
}

namespace {

// An event larger than this goes to the page on its own, in its own form (a terminal's output as
// its text), after the batch before it.
constexpr std::size_t kBatchedItemMax = 64 * 1024;
// A batch that grows past this goes at once, without waiting for the end of the turn or for the
// page to run the batch before it.
constexpr std::size_t kBatchMax = 256 * 1024;

// Sends one item as a function of its own. Payloads go as arguments, not as script text: the
// page's engine would otherwise parse every event (up to hundreds of KiB of terminal output) as a
// program.
// `ran`, where given, is called once the page has run it.
void send_alone(Window& w, const PageItem& item, std::function<void()> ran = nullptr) {
  if (item.kind == PageItem::Kind::answer) {
    w.call_function(kSettleFunction,
                    {{"page", item.page},
                     {"call", std::to_string(item.call)},
                     {"ok", item.ok ? "true" : "false"},
                     {"value", item.payload.text}},
                    std::move(ran));
    return;
  }
  w.call_function(item.payload.is_text ? kDispatchTextFunction : kDispatchFunction,
                  {{"event", item.event}, {"payload", item.payload.text}}, std::move(ran));
}

}  // namespace

void App::join_events(std::string event, EventJoin rule) { joins_.insert_or_assign(std::move(event), std::move(rule)); }

void App::settle_tail(Outbox& box) {
  if (box.tail_stale) box.items.back().payload.text = to_json_text(*box.tail);
  box.tail.reset();
  box.tail_stale = false;
}

void App::send_to_page(std::string_view label, PageItem item) {
  const std::size_t size = item.event.size() + item.payload.text.size();
  // An answer ends the batch: the page runs what the answer resolves (its promise reactions)
  // before the events sent after it, as it would with each item in a task of its own.
  if (item.kind == PageItem::Kind::answer || size > kBatchedItemMax) {
    flush_page_items(label);
    if (Window* w = window(label)) send_alone(*w, item);
    return;
  }
  auto it = outboxes_.find(label);
  if (it == outboxes_.end()) it = outboxes_.emplace(std::string(label), Outbox{}).first;
  Outbox& box = it->second;
  std::optional<nlohmann::json> doc;
  if (const auto join = joins_.find(item.event); join != joins_.end() && !item.payload.is_text) {
    doc = nlohmann::json::parse(item.payload.text, nullptr, false);
    if (doc->is_discarded()) {
      doc.reset();
    } else if (box.tail && box.items.back().event == item.event && join_into(join->second, *box.tail, *doc)) {
      box.tail_stale = true;
      box.bytes += size;
      return;
    }
  }
  if (box.tail) settle_tail(box);
  box.items.push_back(std::move(item));
  box.bytes += size;
  box.tail = std::move(doc);
  if (box.bytes > kBatchMax) {
    flush_page_items(it->first);
    return;
  }
  // While the page has a batch to run, what follows waits for it (page_ran).
  if (!outbox_flush_posted_ && !in_page_.contains(label)) {
    outbox_flush_posted_ = true;
    // Posted now, it runs in the next turn of the main loop, after everything this turn delivers.
    post([self = shared_from_this()] { self->flush_all_page_items(); });
  }
}

void App::flush_all_page_items() {
  outbox_flush_posted_ = false;
  for (auto it = outboxes_.begin(); it != outboxes_.end();) {
    const auto next = std::next(it);
    if (!in_page_.contains(it->first)) flush_page_items(it->first);
    it = next;
  }
}

void App::flush_page_items(std::string_view label) {
  const auto it = outboxes_.find(label);
  if (it == outboxes_.end()) return;
  settle_tail(it->second);
  // `label` may be the key of the entry itself: everything it names is looked up before the erase.
  Window* w = window(label);
  std::vector<PageItem> items = std::move(it->second.items);
  const std::size_t bytes = it->second.bytes;
  const std::string key(it->first);
  outboxes_.erase(it);
  if (w == nullptr || items.empty()) return;

  // The page tells when it has run the batch; until then, or kPageRunWait, later events wait.
  const std::uint64_t batch = ++batches_sent_;
  auto& waiting = in_page_[key];
  if (waiting.timer != 0) g_source_remove(waiting.timer);
  waiting.batch = batch;
  struct Wait {
    std::weak_ptr<App> app;
    std::string label;
    std::uint64_t batch;
  };
  waiting.timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kPageRunWait.count()),
      [](gpointer p) -> gboolean {
        const auto* wait = static_cast<Wait*>(p);
        if (auto app = wait->app.lock()) {
          // The source ends with this call: page_ran must not remove it again.
          if (auto i = app->in_page_.find(wait->label); i != app->in_page_.end() && i->second.batch == wait->batch)
            i->second.timer = 0;
          app->page_ran(wait->label, wait->batch);
        }
        return G_SOURCE_REMOVE;
      },
      new Wait{weak_from_this(), key, batch}, [](gpointer p) { delete static_cast<Wait*>(p); });
  auto ran = [app = weak_from_this(), key, batch] {
    if (auto self = app.lock()) self->page_ran(key, batch);
  };

  if (items.size() == 1) return send_alone(*w, items.front(), std::move(ran));
  // [[event, payload], ...] with each payload as JSON: the page parses the batch once.
  std::string text;
  text.reserve(bytes + items.size() * 16 + 2);
  text += '[';
  for (const auto& item : items) {
    if (text.size() > 1) text += ',';
    text += '[';
    text += to_json_text(item.event);
    text += ',';
    text += item.payload.is_text ? to_json_text(item.payload.text) : item.payload.text;
    text += ']';
  }
  text += ']';
  w->call_function(kDispatchBatchFunction, {{"batch", text}}, std::move(ran));
}

void App::page_ran(const std::string& label, std::uint64_t batch) {
  const auto it = in_page_.find(label);
  if (it == in_page_.end() || it->second.batch != batch) return;
  if (it->second.timer != 0) g_source_remove(it->second.timer);
  in_page_.erase(it);
  flush_page_items(label);
}

void App::add_listener(std::string_view label, std::string event, std::uint64_t id) {
  auto it = listeners_.find(label);
  if (it == listeners_.end()) it = listeners_.emplace(std::string(label), decltype(listeners_)::mapped_type{}).first;
  // Posted, so that the page has its answer to "listen" before what waited for it runs.
  auto [b, e] = awaiting_listener_.equal_range(event);
  for (auto i = b; i != e; ++i) post(std::move(i->second));
  awaiting_listener_.erase(b, e);
  it->second.emplace(std::move(event), id);
}

void App::when_listened(std::string event, std::function<void()> fn) {
  for (const auto& [_, events] : listeners_)
    if (events.find(event) != events.end()) return post(std::move(fn));
  awaiting_listener_.emplace(std::move(event), std::move(fn));
}

void App::remove_listener(std::string_view label, std::string_view event, std::uint64_t id) {
  const auto it = listeners_.find(label);
  if (it == listeners_.end()) return;
  auto [b, e] = it->second.equal_range(event);
  for (auto i = b; i != e; ++i)
    if (i->second == id) {
      it->second.erase(i);
      return;
    }
}

Plugin* App::plugin(std::string_view name) const {
  std::lock_guard lock(plugins_mutex_);
  for (const auto& p : plugins_)
    if (p->name() == name) return p.get();
  return nullptr;
}

base::Status App::add_plugin(std::unique_ptr<Plugin> p) {
  if (plugin(p->name()) != nullptr) return base::fail(fmt::format("plugin {} is registered already", p->name()));
  const std::string name(p->name());
  const auto settings = context_.plugin_settings.is_object() && context_.plugin_settings.contains(name)
                            ? context_.plugin_settings[name]
                            : nlohmann::json();
  if (auto s = p->setup(*this, settings); !s) return s;
  for (const auto& [_, w] : windows_) p->on_window_created(*w);
  std::lock_guard lock(plugins_mutex_);
  plugins_.push_back(std::move(p));
  return {};
}

Window* App::window(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

bool App::window_exists(std::string_view label) const {
  std::lock_guard lock(labels_mutex_);
  return std::ranges::find(labels_, label) != labels_.end();
}

std::vector<Window*> App::windows() const {
  std::vector<Window*> out;
  for (const auto& [_, w] : windows_) out.push_back(w.get());
  return out;
}

std::string App::page_url(const std::string& url) const {
  if (url.find("://") != std::string::npos) return url;
  std::string path = url;
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (context_.dev_url && !context_.dev_url->empty()) {
    std::string base = *context_.dev_url;
    if (!base.ends_with('/')) base += '/';
    return base + path;
  }
  return std::string(kAppOrigin) + "/" + path;
}

base::Result<Window*> App::create_window(const WindowConfig& config) {
  if (windows_.contains(config.label))
    return base::fail(fmt::format("a window with the label {} already exists", config.label));
  std::string scripts;
  {
    std::lock_guard lock(plugins_mutex_);
    for (const auto& p : plugins_) scripts += p->page_script();
  }
  // Only the first window can be handed to an automation session.
  const bool automated = automation_ && !automation_view_handed_;
  automation_view_handed_ = automation_view_handed_ || automated;
  auto w = std::make_unique<Window>(*this, config, page_url(config.url), std::move(scripts), automated);
  Window* raw = w.get();
  windows_.emplace(config.label, std::move(w));
  {
    std::lock_guard lock(labels_mutex_);
    labels_.push_back(config.label);
  }
  std::vector<Plugin*> ps;
  {
    std::lock_guard lock(plugins_mutex_);
    for (const auto& p : plugins_) ps.push_back(p.get());
  }
  for (auto* p : ps) p->on_window_created(*raw);
  return raw;
}

bool App::page_is_current(std::string_view label, std::uint64_t load) const {
  std::lock_guard lock(labels_mutex_);
  const auto it = page_loads_.find(label);
  return it != page_loads_.end() && it->second == load && load != 0;
}

void App::on_page_gone(std::function<void(const std::string&, std::uint64_t)> fn) {
  std::lock_guard lock(page_gone_mutex_);
  if (fn) page_gone_.push_back(std::move(fn));
}

bool App::page_listens(std::string_view label, std::string_view event) const {
  const auto it = listeners_.find(label);
  return it != listeners_.end() && it->second.find(event) != it->second.end();
}

void App::page_committed(const std::string& label) {
  std::uint64_t previous = 0;
  {
    std::lock_guard lock(labels_mutex_);
    previous = page_loads_[label]++;
  }
  // The page before listened for its own events; the new one registers its listeners itself.
  listeners_.erase(label);
  if (previous != 0) page_gone(label, previous);
}

void App::page_gone(const std::string& label, std::uint64_t load) {
  std::vector<std::function<void(const std::string&, std::uint64_t)>> hooks;
  {
    std::lock_guard lock(page_gone_mutex_);
    hooks = page_gone_;
  }
  for (const auto& fn : hooks) fn(label, load);
}

void App::window_destroyed(const std::string& label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return;
  std::uint64_t load = 0;
  {
    std::lock_guard lock(labels_mutex_);
    if (const auto l = page_loads_.find(label); l != page_loads_.end()) {
      load = l->second;
      page_loads_.erase(l);
    }
  }
  if (load != 0) page_gone(label, load);
  // The window object is inside its own "destroy" signal; free it once that has returned.
  std::shared_ptr<Window> dying(std::move(it->second));
  windows_.erase(it);
  listeners_.erase(label);
  outboxes_.erase(label);
  if (const auto i = in_page_.find(label); i != in_page_.end()) {
    if (i->second.timer != 0) g_source_remove(i->second.timer);
    in_page_.erase(i);
  }
  {
    std::lock_guard lock(labels_mutex_);
    std::erase(labels_, label);
  }
  post([dying] {});
  std::vector<Plugin*> ps;
  {
    std::lock_guard lock(plugins_mutex_);
    for (const auto& p : plugins_) ps.push_back(p.get());
  }
  for (auto* p : ps) p->on_window_destroyed(label);
  if (windows_.empty() && !exiting_) request_exit(0);
}

void App::exit(int code) {
  post([self = shared_from_this(), code] { self->request_exit(code); });
}

void App::request_exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  if (run_handler_) run_handler_(*this, RunEvent{RunEvent::Kind::ExitRequested, code});
  if (gtk_main_level() > 0) gtk_main_quit();
}

void App::init_web_context() {
  WebKitWebsiteDataManager* manager = nullptr;
  const bool incognito = !context_.windows.empty() && context_.windows.front().incognito;
  auto data = paths_.app_local_data();
  auto cache = paths_.app_cache();
  if (incognito || !data || !cache) {
    manager = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string d = (*data / "webview").string();
    const std::string c = (*cache / "webview").string();
    manager = webkit_website_data_manager_new("base-data-directory", d.c_str(), "base-cache-directory",
                                              c.c_str(), nullptr);
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(ctx, std::string(kAppScheme).c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  webkit_web_context_register_uri_scheme(ctx, std::string(kLocalPageScheme).c_str(), on_local_page_request, this, nullptr);
  // Secure like the application's own scheme, so that its pages may be framed there.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kLocalPageScheme).c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  web_context_ = ctx;
}

int App::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  init_web_context();
  startup_mark("web-context");
  for (const auto& wc : context_.windows) {
    if (auto w = create_window(wc); !w) {
      log::error(log::kCoreTarget, "cannot create the window {}: {}", wc.label, w.error().message);
      return 1;
    }
  }
  // The dark variant of the theme makes GTK load its style sheets a second time. Chosen once the
  // windows have started loading their pages, that work runs while their web processes start; it
  // is still in place before the main loop draws a window's first frame, and the pages are told of
  // it before they have loaded.
  if (!context_.windows.empty() && context_.windows.front().theme == "dark")
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (setup_) {
    if (auto s = setup_(*this); !s) {
      log::error(log::kCoreTarget, "the set-up hook failed: {}", s.error().message);
      return 1;
    }
  }
  startup_mark("setup");
  if (run_handler_) run_handler_(*this, RunEvent{RunEvent::Kind::Ready, 0});
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        startup_mark("main-loop");
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  if (!exiting_) gtk_main();
  if (run_handler_) run_handler_(*this, RunEvent{RunEvent::Kind::Exit, exit_code_});
  return exit_code_;
}

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> p) {
  plugins_.push_back(std::move(p));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

base::Result<AppHandle> AppBuilder::build(Context context, std::vector<std::string> args) {
  if (sodium_init() < 0) return base::fail("libsodium cannot be initialised");
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("cannot open the display");
  startup_mark("gtk-init");
  // The first window's drawing depends on the GL renderer (window.cpp); its probe runs beside the
  // set-up of the application and its web context. It starts once GTK has opened its display:
  // begun beside GTK's own opening, that opening failed now and then. A window driven by
  // automation does not ask for it.
  if (std::ranges::find(args, std::string("--automation")) == args.end()) start_gl_probe();
  if (context.identity.identifier.empty()) {
    finish_gl_probe();
    return base::fail("the application has no identifier");
  }
  // The last handle may go on a runtime worker or a pool thread, when a task that held it ends. The
  // App owns those threads, its io_context and the GTK windows, so it is always freed on the main
  // thread: from anywhere else its deletion is queued there.
  AppHandle app(new App(std::move(context), std::move(args)), [](App* p) {
    if (p->on_main_thread()) {
      delete p;
      return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          delete static_cast<App*>(d);
          return G_SOURCE_REMOVE;
        },
        p, nullptr);
  });
  app->setup_ = std::move(setup_);
  app->invoke_ = std::move(invoke_);

  std::vector<std::unique_ptr<Plugin>> all = core_plugins();
  for (auto& p : plugins_) all.push_back(std::move(p));
  plugins_.clear();
  for (auto& p : all)
    if (auto s = app->add_plugin(std::move(p)); !s) return base::fail(s.error());
  return app;
}

}  // namespace framework
