// The desktop's keyring (the freedesktop Secret Service, through libsecret), narrowed to what the
// program keeps there: one secret text per installation, found by its attributes.
//
// `available()` asks the session bus whether a Secret Service owns its name, without starting
// one: with no keyring running (a headless session, CI) the caller falls back at once instead of
// waiting for D-Bus activation to time out. Calls block on D-Bus; make them off the GTK main loop
// or before it runs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace framework {

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual bool available() = 0;
  // The stored secret of these attributes; nullopt when there is none.
  virtual base::Result<std::optional<std::string>> lookup(const std::map<std::string, std::string>& attributes) = 0;
  virtual base::Result<void> store(const std::map<std::string, std::string>& attributes, const std::string& label,
                                   const std::string& secret) = 0;
};

// The Secret Service of the user's session.
std::unique_ptr<Keyring> session_keyring();

}  // namespace framework
