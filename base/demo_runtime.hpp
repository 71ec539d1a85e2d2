// The private run-time folder that a build for the local demo deployment
// shares with the demo stack (tools/demo): the stack writes its run-time CA,
// the updater's public key and the service socket there, and only a demo
// build reads them. A production build has no such folder: every lookup
// below answers "none" there, so nothing it trusts can come from a file.
//
// The folder is "zarn-vorlix-demo" in the user's runtime folder
// ($XDG_RUNTIME_DIR when it is an absolute path to a folder only this user
// can enter, else /tmp/zv-runtime-{uid}, as the shell chooses). It counts
// only while it is a real folder of this user closed to everyone else; a
// file counts only while it is a regular file of this user.
//
//   if (auto pem = zv::demo::read_file(zv::demo::kCaFile)) trust(*pem);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv::demo {

inline constexpr std::string_view kFolderName = "zarn-vorlix-demo";
inline constexpr std::string_view kCaFile = "ca.pem";
inline constexpr std::string_view kUpdaterKeyFile = "minisign.pub";
inline constexpr std::string_view kServiceSocket = "zarn-vpn.sock";

// True in a program built for the demo deployment (defined by the program's
// settings unit, src/state/deployment.hpp).
bool is_demo_build();

// Where the folder belongs for this user, whether it exists or not (the
// stack creates it there). Empty when no runtime folder can be named.
std::filesystem::path expected_folder();

// The folder, checked; none in a production build or when it fails a check.
std::optional<std::filesystem::path> folder();

// A file of the folder, read whole; none in a production build, when the
// folder or the file fails a check, or when it cannot be read.
std::optional<std::string> read_file(std::string_view name);

}  // namespace zv::demo
