#pragma once
// The file-system steps of the default-profile migration, each announced to
// the caller's BeforeChange just before it changes anything. Every failure
// throws a vz::Error report over the operating system's error.

#include "profile/migrate.hpp"
#include "profile/migration_plan.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vz::profile::links {

std::string read_link(const std::filesystem::path& link);
bool is_link(const std::filesystem::path& path);
void announce(const BeforeChange& before_change, std::string_view change);
// Every failure (nothing there included) is ignored.
void remove_ignoring_errors(const std::filesystem::path& path);

// The generation links "<prefix>-<N>-link" directly in `root`; what is none
// is skipped with a trace record.
migration_plan::Generations list_generations(const std::filesystem::path& root, const std::string& prefix);

// A new link with the text `text` at `temporary`; a left-over entry there is
// removed first.
void make_temporary_link(const std::string& text, const std::filesystem::path& temporary,
                         const BeforeChange& before_change);
// `link` gets the text `text` in one step: made at `temporary`, then renamed
// over `link`.
void replace_link(const std::filesystem::path& link, const std::string& text, const std::filesystem::path& temporary,
                  const BeforeChange& before_change);
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// What holds `at`: nothing, a link with the text of the generation link
// `old` (its copy), or anything else.
migration_plan::Slot slot_of(const std::filesystem::path& at, const std::filesystem::path& old);
bool is_free(const std::filesystem::path& at);

// Moves a copy of the generation link `old`, with the dates Nix shows and
// ages generations by, made at `temporary`, to `at` without replacing
// anything; false when something holds `at`.
bool place_copy(const std::filesystem::path& old, const std::filesystem::path& temporary,
                const std::filesystem::path& at, const BeforeChange& before_change);

// The text of the link at `path`; empty when no link is there.
migration_plan::ProfileText text_or_none(const std::filesystem::path& path);

// The record at `path`; none: empty.
migration_plan::Record read_record(const std::filesystem::path& path);
// Puts `record` in place of the record at `path`, on disk when this returns;
// after a crash the record is the old one or the new one, whole.
void write_record(const std::filesystem::path& path, const migration_plan::Record& record,
                  const BeforeChange& before_change);

}  // namespace vz::profile::links
