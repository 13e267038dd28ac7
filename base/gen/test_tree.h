// A small command tree shaped like the program's, for the generator tests.
#pragma once

#include <memory>

#include "base/command/command.h"

namespace tessaly::gen::fixture {

// tessaly (persistent options config/-c, log-level, log-target, log-format, log-file-path,
// debug-address, debug-autostart, domain, requeue, nameserver-port, workers; local version)
//   completion (compl): bash, zsh, powershell
//   config (conf): show <extension> with the twelve extensions as completion values
//   generate (gen, hidden): doc (manpage/man <directory>, markdown/md <directory>),
//                           config (conf): env, yaml, toml, usage <extension> ("json")
//   version: persistent verbose/-v, buildinfo/-b
std::unique_ptr<command::Command> MakeTree();

}  // namespace tessaly::gen::fixture
