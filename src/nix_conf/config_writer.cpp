/*
 * Renders the Nix configuration text from the writer and either puts it in place or compares it
 * with what is there. as_string does the rendering for both write_once and is_current, afresh on
 * each call; the file step then goes to rt::spawn_blocking and its bool is returned unchanged.
 * These member coroutines read the writer through this, so it must outlive them.
 */
#include "nix_conf/config_writer.hpp"

#include "nix_conf/log_target.hpp"
#include "nix_conf/nix_conf_file.hpp"
#include "runtime/blocking.hpp"
#include "util/debug.hpp"
#include "util/time.hpp"

namespace vz::nix_conf {

ConfigWriter::ConfigWriter(config::DaemonConfig config, std::filesystem::path nix_conf_dir,
                           std::filesystem::path lock_dir, std::optional<orlimar_ivs::Recorder> recorder,
                           std::optional<auth::AuthContext> auth_context, std::filesystem::path token_file)
    : config_(std::move(config)),
      nix_conf_dir_(std::move(nix_conf_dir)),
      lock_dir_(std::move(lock_dir)),
      recorder_(std::move(recorder)),
      auth_context_(std::move(auth_context)),
      token_file_(std::move(token_file)) {}

boost::asio::awaitable<ConfigWriter> ConfigWriter::new_from_ambient_state(
    config::DaemonConfig config, std::filesystem::path nix_conf_dir, std::filesystem::path lock_dir,
    std::optional<orlimar_ivs::Recorder> recorder) {
    // Taken before nix_conf_dir is moved into the writer below.
    const std::string dir = debug_quoted(nix_conf_dir.native());
    auto span = kLog.info_span("new_from_ambient_state", {log::field("nix_conf_dir", dir)}).enter();
    co_return ConfigWriter(std::move(config), std::move(nix_conf_dir), std::move(lock_dir), std::move(recorder),
                           std::nullopt);
}

boost::asio::awaitable<std::string> ConfigWriter::as_string() const {
    auto span = kLog.info_span("as_string").enter();
    co_return render(co_await build_contents(*this));
}

boost::asio::awaitable<bool> ConfigWriter::write_once() const {
    auto span = kLog.info_span("write_once").enter();
    // Read before rendering starts, so the stamp does not count the time that takes.
    std::string stamp = format_rfc3339_local(now());
    std::string text = co_await as_string();
    // The lambda owns its paths, text and stamp, so the blocking work does not depend on this
    // writer.
    co_return co_await rt::spawn_blocking("write_once", [dir = nix_conf_dir_, lock_dir = lock_dir_,
                                                         text = std::move(text), stamp = std::move(stamp)] {
        return replace_nix_conf(dir, text, stamp, lock_dir);
    });
}

boost::asio::awaitable<bool> ConfigWriter::is_current() const {
    std::string text = co_await as_string();
    // Neither a stamp nor the lock directory is passed: the check gets the directory and the text
    // alone.
    co_return co_await rt::spawn_blocking("is_current", [dir = nix_conf_dir_, text = std::move(text)] {
        return holds_nix_conf(dir, text);
    });
}

}  // namespace vz::nix_conf
