// The process frame outside the service object: the command word, the attached and the daemon run, the
// version line and the executable's folder. The service itself comes in as a function, so these can be
// driven by tests; main passes runService<qv_diri2_service, config>.
#pragma once

#include "service/stdService.h"

#include <string>

using serviceEntry = int (*)(const serviceArgList &args);

// args: the command-line words after the program path; programPath: that path alone (empty when none).
// The first word is lower-cased and compared whole with "--version", "install", "uninstall", "daemon" and
// "run"; any other word stays in the list as the configuration file name.
int commandDispatch(const serviceArgList &args, const serviceArgList &programPath, serviceEntry service);

// Blocks the service signals, starts the signal thread, runs the service, stops the signal thread.
int run_run(const serviceArgList &args, serviceEntry service);

// Forks; the child detaches (setsid, the executable's folder as working directory, the inherited umask and
// standard streams kept) and runs as run_run does. The parent waits until the child listens
// (reportServiceReady), then prints its PID line and exits 0; when the child ends first, the parent prints
// nothing more (the child's ERROR is on the standard error they share) and exits with the child's status,
// never 0, so a supervisor learns that the start failed.
int runDaemon(const serviceArgList &args, const serviceArgList &programPath, serviceEntry service);

// The service listens (or setup mode serves its page): a daemon's waiting parent may report success now.
// Does nothing in an attached run, and after the first call.
void reportServiceReady();

int cmdInstall();
int cmdUninstall();

// "2.2.1.109" from the identity constants, built once.
const uniString::utf8 &versionNumberText();
// "Quorvane VELD/linux v2.2.1.109 (Mmm dd yyyy)".
std::string versionLine();

// The folder of the running executable (/proc/self/exe), else of the program path, else "/".
std::string executableDirectory(const serviceArgList &programPath);

// The daemon changes its working directory: a relative configuration file name (the first word, unless it
// is "setup" or "builder") is put after cwd so that it still names the same file.
serviceArgList absoluteConfigArguments(const serviceArgList &args, const std::string &cwd);
