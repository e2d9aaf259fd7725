/*
 * Serves page requests and native callers from one map of in-memory JSON stores, each backed by a
 * file. A load finds or creates the store for a normalised path and hands the page a rid; later
 * operations go from rid to handle to store and work under that store's lock. Changes made by
 * pages arm a GLib timer that saves the store, while native writes save at once. No path here
 * holds the map's lock and a store's lock together, so their order cannot deadlock.
 */
#include "quarn/framework/plugins/store_plugin.h"

#include <glib.h>

#include <fmt/core.h>

#include <array>
#include <fstream>

#include "quarn/framework/app.h"
#include "quarn/framework/log.h"
#include "quarn/framework/plugins/resources.h"

namespace framework {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

// The methods take no lock themselves. Callers hold `mutex`, which is not recursive, except while
// a new store is not yet in the map and nobody else can reach it.
class KvStore final : public Resource {
 public:
  std::mutex mutex;  // over everything below
  std::filesystem::path path;
  ojson data = ojson::object();
  ojson defaults = ojson::object();
  int auto_save_ms = 100;  // 0: only explicit saves
  unsigned pending = 0;

  base::Status reload() {
    std::ifstream in(path);
    // Defaults go in first and the file's keys over them: defaults {a:1, b:2} and a file {b:5,
    // c:3} give {a:1, b:5, c:3}. A missing file is no error and leaves just the defaults.
    data = defaults;
    if (!in) return {};
    // With exceptions off, malformed text or an empty file parses to a discarded value, which is
    // not an object and so fails the next check.
    const ojson j = ojson::parse(in, nullptr, false);
    if (!j.is_object()) return base::fail(fmt::format("{} does not hold a JSON object", path.string()));
    for (const auto& [k, v] : j.items()) data[k] = v;
    return {};
  }

  base::Status save() {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // The text goes to a sibling file that is then renamed over the real one, so a reader finds
    // either the old content or the new. The inner block closes the stream before the rename.
    const auto tmp = path.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
      out << data.dump(2, ' ', false, ojson::error_handler_t::replace);
      if (!out) return base::fail(fmt::format("cannot write {}", path.string()));
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) return base::fail(fmt::format("cannot write {}: {}", path.string(), ec.message()));
    return {};
  }

  void changed(const std::shared_ptr<KvStore>& self) {
    // A running timer is not restarted: at 100 ms, changes made at 0, 40 and 90 ms all go out in
    // the one save at about 100 ms.
    if (auto_save_ms <= 0 || pending != 0) return;
    // The timer owns a reference of its own, so the store outlives the wait. GLib calls the
    // destroy function after the callback has returned, when the store's mutex is already
    // unlocked.
    auto* keep = new std::shared_ptr<KvStore>(self);
    pending = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(auto_save_ms),
        [](gpointer p) -> gboolean {
          auto& s = *static_cast<std::shared_ptr<KvStore>*>(p);
          std::lock_guard lock(s->mutex);
          // Cleared whatever the save gives, so the next change can arm a new timer; a failed save
          // is logged and not retried by itself.
          s->pending = 0;
          if (auto r = s->save(); !r) log::warn(log::kCoreTarget, "store: {}", r.error().message);
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer p) { delete static_cast<std::shared_ptr<KvStore>*>(p); });
  }
};

namespace {

// A rid refers to a store; several rids may share one.
class StoreHandle final : public Resource {
 public:
  explicit StoreHandle(std::shared_ptr<KvStore> s) : store(std::move(s)) {}
  std::shared_ptr<KvStore> store;
};

}  // namespace

std::span<const std::string_view> StorePlugin::operations() const {
  static constexpr std::array<std::string_view, 14> ops{"clear", "delete", "entries", "get",  "get_store",
                                                        "has",   "keys",   "length",  "load", "reload",
                                                        "reset", "save",   "set",     "values"};
  return ops;
}

void StorePlugin::handle(std::string_view op, Invocation call) {
  auto table = call.app->try_state<ResourceTable>();
  if (!table) return call.reject("no resource table");

  if (op == "load" || op == "get_store") {
    // Held over lookup, file read and insertion, so two windows loading one path at the same time
    // end up with the same store.
    std::lock_guard stores_lock(stores_mutex_);
    auto rel = arg_string(call.body, "path");
    if (!rel) return call.reject(rel.error().message);
    auto base = call.app->paths().app_data();
    if (!base) return call.reject(base.error().message);
    // Normalising makes "a/../b.json" and "b.json" the same map key.
    const auto path = (*base / *rel).lexically_normal();
    auto it = stores_.find(path);
    if (it == stores_.end()) {
      if (op == "get_store") return call.resolve(nullptr);
      auto s = std::make_shared<KvStore>();
      s->path = path;
      // Options count only for the load that creates the store; a later load of the same path gets
      // it as it is.
      const json opts = call.body.value("options", json::object());
      if (opts.is_object()) {
        // `json` and `ordered_json` are distinct types, so values cross between them as text, here
        // and in the operations below.
        if (opts.contains("defaults") && opts["defaults"].is_object()) s->defaults = ojson::parse(opts["defaults"].dump());
        if (opts.contains("autoSave")) {
          const auto& a = opts["autoSave"];
          // true gives 100 ms, false gives 0 and 250 gives 250; a value of another type leaves the
          // default.
          if (a.is_boolean()) s->auto_save_ms = a.get<bool>() ? 100 : 0;
          if (a.is_number_unsigned()) s->auto_save_ms = static_cast<int>(a.get<unsigned>());
        }
      }
      if (auto r = s->reload(); !r) return call.reject(r.error().message);
      it = stores_.emplace(path, std::move(s)).first;
    }
    return call.resolve(table->add(std::make_shared<StoreHandle>(it->second)));
  }

  const auto rid = call.body.is_object() ? call.body.value("rid", 0u) : 0u;
  auto handle = table->get<StoreHandle>(rid);
  if (!handle) return call.reject("resource id is invalid");
  // `s` refers into `handle`, which therefore has to stay in scope for as long as the lock is
  // held.
  const auto& s = handle->store;
  std::lock_guard store_lock(s->mutex);
  const std::string key = arg_optional_string(call.body, "key").value_or("");
  if (op == "set") {
    if (!call.body.contains("key")) return call.reject("missing required key key");
    s->data[key] = ojson::parse(call.body.value("value", json()).dump());
    s->changed(s);
    return call.resolve(nullptr);
  }
  if (op == "get") {
    const bool has = s->data.contains(key);
    // The flag tells a stored null, [null, true], from an absent key, [null, false]. Testing first
    // also matters because operator[] would insert the key.
    return call.resolve(json::array({has ? json::parse(s->data[key].dump()) : json(), has}));
  }
  if (op == "has") return call.resolve(s->data.contains(key));
  if (op == "delete") {
    const bool had = s->data.erase(key) > 0;
    if (had) s->changed(s);
    return call.resolve(had);
  }
  if (op == "clear") {
    s->data = ojson::object();
    s->changed(s);
    return call.resolve(nullptr);
  }
  if (op == "reset") {
    s->data = s->defaults;
    s->changed(s);
    return call.resolve(nullptr);
  }
  if (op == "keys" || op == "values" || op == "entries") {
    json out = json::array();
    for (const auto& [k, v] : s->data.items()) {
      if (op == "keys") out.push_back(k);
      else if (op == "values") out.push_back(json::parse(v.dump()));
      else out.push_back(json::array({k, json::parse(v.dump())}));
    }
    return call.resolve(out);
  }
  if (op == "length") return call.resolve(s->data.size());
  if (op == "reload") {
    if (auto r = s->reload(); !r) return call.reject(r.error().message);
    return call.resolve(nullptr);
  }
  if (op == "save") {
    if (auto r = s->save(); !r) return call.reject(r.error().message);
    return call.resolve(nullptr);
  }
}

base::Result<std::shared_ptr<KvStore>> StorePlugin::open(const App& app, std::string_view rel) {
  auto base = app.paths().app_data();
  if (!base) return base::fail(base.error());
  const auto path = (*base / std::filesystem::path(rel)).lexically_normal();
  std::lock_guard lock(stores_mutex_);
  auto it = stores_.find(path);
  if (it == stores_.end()) {
    // A store first opened by native code has no defaults and the standard delay, and a page's
    // later load does not change that.
    auto s = std::make_shared<KvStore>();
    s->path = path;
    if (auto r = s->reload(); !r) return base::fail(r.error());
    it = stores_.emplace(path, std::move(s)).first;
  }
  return it->second;
}

base::Result<std::optional<json>> StorePlugin::read_entry(const App& app, std::string_view path, std::string_view key) {
  auto s = open(app, path);
  if (!s) return base::fail(s.error());
  std::lock_guard lock((*s)->mutex);
  const auto it = (*s)->data.find(std::string(key));
  // An absent key gives an empty optional; a stored null gives an optional that holds JSON null.
  if (it == (*s)->data.end()) return std::optional<json>();
  return std::optional<json>(json::parse(it->dump()));
}

base::Status StorePlugin::write_entry(const App& app, std::string_view path, std::string_view key, const json& value) {
  auto s = open(app, path);
  if (!s) return base::fail(s.error());
  std::lock_guard lock((*s)->mutex);
  (*s)->data[std::string(key)] = ojson::parse(value.dump());
  // Saves directly, whatever the autoSave setting. If it fails, the caller gets the error and the
  // new value stays in memory.
  return (*s)->save();
}

}  // namespace framework
