/*
 * Checks helpers of three plugins without opening a window: writing a desktop entry for link
 * schemes, reading accelerator text into X modifiers and a GDK key value, and choosing and running
 * programs under a shell scope. The groups share no state. The last test starts real `/bin/sh`
 * processes and waits for their output.
 */
#include <gtest/gtest.h>

#include "quarn/framework/plugins/deep_link_plugin.h"
#include "quarn/framework/plugins/global_shortcut_plugin.h"
#include "quarn/framework/plugins/shell_plugin.h"

#include <gdk/gdk.h>
#include <X11/X.h>

namespace framework {
namespace {

TEST(DesktopEntry, ExecQuotesProgramPathsByBothEscapeLayers) {
  EXPECT_EQ(desktop_exec_quote("/opt/quarn/quarn"), "\"/opt/quarn/quarn\"");
  EXPECT_EQ(desktop_exec_quote("/opt/my app/quarn"), "\"/opt/my app/quarn\"");
  // `$` gets one backslash for Exec, which the string layer doubles.
  EXPECT_EQ(desktop_exec_quote("/a$b"), "\"/a\\\\$b\"");
  // `%` starts a field code in Exec, so a literal one is doubled.
  EXPECT_EQ(desktop_exec_quote("/100%"), "\"/100%%\"");
  // One backslash becomes two for Exec's quoting and four for the string layer, which this literal
  // spells as eight.
  EXPECT_EQ(desktop_exec_quote("/a\\b"), "\"/a\\\\\\\\b\"");
}

TEST(DesktopEntry, NamesTheSchemesAndPassesTheLink) {
  const std::string e = desktop_entry("Quarn", "/opt/quarn/quarn", {"quarn", "other"});
  // `%u` stays outside the quotes and undoubled, since here it is meant as the field code that the
  // launcher replaces with the link.
  EXPECT_NE(e.find("Exec=\"/opt/quarn/quarn\" %u\n"), std::string::npos);
  EXPECT_NE(e.find("MimeType=x-scheme-handler/quarn;x-scheme-handler/other;\n"), std::string::npos);
  EXPECT_EQ(e.find("[Desktop Entry]\n"), 0u);
}

TEST(Accelerators, ParseModifiersAndKeys) {
  struct Case {
    const char* text;
    unsigned mods;
    const char* key;
  };
  // The key is compared without its modifiers: Shift+N gives the key value of `n`, and Shift
  // appears in the mask alone. `KeyP` and `Digit1` stand for the plain keys `p` and `1`.
  const Case cases[] = {
      {"CommandOrControl+Shift+N", ControlMask | ShiftMask, "n"},
      {"CommandOrControl+O", ControlMask, "o"},
      {"Ctrl+Alt+KeyP", ControlMask | Mod1Mask, "p"},
      {"Super+F5", Mod4Mask, "F5"},
      {"Shift+Digit1", ShiftMask, "1"},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->modifiers, c.mods) << c.text;
    EXPECT_EQ(a->keyval, gdk_keyval_from_name(c.key)) << c.text;
  }
  // Refused are empty text, a modifier without a key, an unknown modifier, an unknown key name and
  // a plus sign as the key.
  for (const char* bad : {"", "Ctrl+", "Hyper+N", "Ctrl+NoSuchKey", "Ctrl++"}) EXPECT_FALSE(parse_accelerator(bad)) << bad;
}

TEST(ShellScope, NamesMapToTheirProgramsAndNothingElseRuns) {
  Scope execute;
  // Callers ask by `name`, and `cmd` is the program they get; `args` says whether the call may
  // bring arguments.
  execute.allow = {nlohmann::json{{"name", "which-command"}, {"cmd", "which"}, {"args", true}},
                   nlohmann::json{{"name", "git"}, {"cmd", "git"}, {"args", true}},
                   nlohmann::json{{"name", "fixed"}, {"cmd", "true"}, {"args", false}}};
  const std::vector<const Scope*> scopes{&execute};
  EXPECT_EQ(resolve_scoped_program(scopes, "which-command", true).value(), "which");
  EXPECT_EQ(resolve_scoped_program(scopes, "git", true).value(), "git");
  // `which` is only the `cmd` of an entry, not a name, so asking for it directly fails.
  EXPECT_EQ(resolve_scoped_program(scopes, "which", true).error(),
            "program not allowed on the configured shell scope: which");
  EXPECT_TRUE(resolve_scoped_program(scopes, "fixed", false));
  // The third parameter says that arguments are given, which this entry forbids.
  EXPECT_FALSE(resolve_scoped_program(scopes, "fixed", true));
  EXPECT_FALSE(resolve_scoped_program({}, "git", false));
}

TEST(ShellExecute, KeepsBothStreamsWholeWithTheirNulBytes) {
#if defined(__SANITIZE_THREAD__)
  // GSubprocess reads each pipe to its end and then closes it on GIO's worker threads, handing the
  // work over through GLib's own futex-based locks, which TSan cannot see: it reports GLib's read
  // and close of one descriptor (and GLib's own allocations) as races. No access of ours is
  // involved, and suppressing GLib's interceptors wholesale hides GDK's mutex use as well.
  GTEST_SKIP() << "GLib's thread hand-offs are invisible to TSan";
#endif
  struct Case {
    const char* script;
    const char* cwd;
    std::string out;
    std::string err;
    int code;
  };
  using namespace std::string_literals;
  // The `s` suffix keeps what follows a NUL, where a plain literal would be cut. The bytes ff fe
  // are not valid UTF-8 and must still come back unchanged.
  const Case cases[] = {
      {"printf 'a b\\0c\\0'", nullptr, "a b\0c\0"s, "", 0},
      {"printf 'x\\0y' >&2; exit 3", nullptr, "", "x\0y"s, 3},
      {"printf '\\377\\376'", nullptr, "\xff\xfe"s, "", 0},
      {"pwd", "/", "/\n", "", 0},
  };
  for (const auto& c : cases) {
    auto r = execute_to_completion("/bin/sh", {"-c", c.script}, c.cwd ? std::optional<std::string>(c.cwd) : std::nullopt);
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ((*r)["stdout"].get<std::string>(), c.out) << c.script;
    EXPECT_EQ((*r)["stderr"].get<std::string>(), c.err) << c.script;
    EXPECT_EQ((*r)["code"], c.code) << c.script;
    EXPECT_TRUE((*r)["signal"].is_null()) << c.script;
  }
  // A program that cannot be started is a failed result, not an exit code.
  EXPECT_FALSE(execute_to_completion("/no/such/program", {}, std::nullopt));
}

}  // namespace
}  // namespace framework
