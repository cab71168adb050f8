// The tandry program: the command-line application (NewApp) and its run action, which wires the
// logger, the root context, the signal task, the coordinator, the metrics set-up, the REST server
// and the restart road together in a fixed order, shuts them down in order, and ends the process
// with its documented exit code. Built and run once, from main's thread.
//
//   quarrogo::cliapp::App app = tandry::cmd::NewApp();
//   base::Error err = app.Run(args, std::cout);

#pragma once

#include <ostream>

#include "internal/tandry/tandry.h"
#include "quarro-go/cliapp/app.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::cmd {

// The application: name "tandry", its flags, the version printer and the run action runTandry.
quarrogo::cliapp::App NewApp();

// The --version lines: version, git version, build tags (only when there are any), tool chain,
// os, arch, compiler.
void PrintVersion(std::ostream& out);

// Serves the REST API, runs InitializeAndRun once the server listens, and waits for the server to
// end. Every return first shuts the server down ("tandry exiting") and waits for it.
shared::labelederror::LabeledError runTandryWithCtx(const tdcontext::C& configured,
                                                    const tdcontext::C& web, Tandry& td);

}  // namespace tandry::cmd
