// aerdrvmgr: the manager. With a subcommand it works without a display on the port list of the
// system root ($AERLO_ROOT); without one it opens its window on the same list.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "manager/app.h"
#include "manager/cli/cli.h"
#include "manager/core/cfgfile.h"
#include "manager/core/regstore.h"
#include "manager/core/texts.h"
#include "manager/discovery/found.h"
#include "manager/reverse_form.h"
#include "platform/sysroot/sysroot.h"

namespace {

using namespace mgrcli;

// Everything the parser fills in. The name is set after parsing from the one subcommand chosen.
// The set and remove commands share comList, export and import share file, and the commands that
// take --dry-run share dryRun.
struct Command {
  std::string name;
  bool dryRun = false;
  bool json = false;
  AddOptions add;
  SetOptions set;
  std::string comList;
  std::string file;
  std::vector<std::string> reversePorts;
};

// Reloads so the lines show the stored list, then prints one PortLine per row in row order; an
// empty list prints nothing and still exits with kExitOk.
int RunList(TDsList& model) {
  model.Reload();
  for (uint32_t row = 0; row < model.rows().size(); ++row)
    printf("%s\n", PortLine(*model.RecordOfRow(row)).c_str());
  return kExitOk;
}

// The searching dialog, then the devices of the add dialog's list, one per line or as JSON.
int RunSearchCommand(TDsList& model, bool json) {
  // A failed search ends the command with its code, before any list is printed.
  int rc = SearchDevices(model);
  if (rc != kExitOk) return rc;
  std::vector<DS_INFO_EX> devices;
  // ListedDevices may print warning 222 on stderr; only the device part of each row is kept for
  // the formatters.
  for (const ListedDevice& row : ListedDevices(model)) devices.push_back(row.device);
  fputs((json ? aer::disc::FormatFoundJson(devices) : aer::disc::FormatFoundText(devices)).c_str(), stdout);
  return kExitOk;
}

int RunExport(TDsList& model, const std::string& path) {
  // Reloads first so the file holds the stored list; an empty list is refused as a usage error
  // instead of writing a file with no ports.
  model.Reload();
  if (model.current().empty()) return Usage("there are no ports to export");
  if (!ExportMapping(model, path)) return Usage("cannot write " + path);
  return kExitOk;
}

const char* ResultName(ImportResult result) {
  switch (result) {
    case kImportAdded: return "added";
    case kImportDuplicate: return "duplicate";
    case kImportAboveLimit: return "above the limit";
    case kImportComTaken: return "COM number taken";
  }
  // Reached only for a value outside the four cases; the line then ends in an empty result column.
  return "";
}

// Import: every problem is reported and nothing is applied unless every section was added.
int RunImport(TDsList& model, const std::string& path, bool dryRun) {
  TCfgFile file;
  // A file that cannot be loaded and a file with a format error both end with refusal 201, and
  // nothing is printed or applied.
  if (!file.Load(path)) return Refuse(201);
  ImportReport report;
  ImportMapping(model, file, &report);
  if (report.formatError) return Refuse(201);
  // Each section's result is printed first, as "PortN<TAB>COMn<TAB>result", so the warnings below
  // follow the full table.
  for (const auto& line : report.lines)
    printf("Port%d\tCOM%lld\t%s\n", line.section, static_cast<long long>(line.comNumber), ResultName(line.result));
  for (const std::string& text : report.duplicates) RefuseText(202, text, "warning");
  // The refusal is printed but its code is not returned yet, so the remaining problems are still
  // reported.
  if (report.aboveLimit) Refuse(203);
  if (!report.refusedComNumbers.empty()) {
    // Text 230 is followed by a blank line and one indented "COMn" line for each refused number.
    std::string text = std::string(MgrText(230)) + "\n\n";
    for (uint32_t number : report.refusedComNumbers) text += "  COM" + std::to_string(number) + "\n";
    RefuseText(230, text, "warning");
  }
  // Any problem at all refuses the whole import after every message has been printed, so a file is
  // applied either fully or not at all.
  if (!report.Clean()) return kExitRefused;
  if (dryRun) {
    PrintPending(model);
    return kExitOk;
  }
  return Apply(model);
}

int RunReversePorts(TDsList& model, const std::vector<std::string>& values, bool dryRun) {
  // Only PnP-class systems keep these ports; the others are refused before any key is read.
  if (!IsPnpClass(model.osClass())) return Usage("Reverse Pipelink ports are kept on Windows 2000 and later only");
  // Loads the listener ports currently written into the model, so both the show and the compare
  // below use them.
  ReadReverseListeners(model.osClass(), &model.reverseDataPort, &model.reverseCmdPort);
  uint32_t origData = model.reverseDataPort, origCmd = model.reverseCmdPort;
  if (values.empty()) {
    // With no values it only prints the current pair as "DATA<TAB>CMD".
    printf("%u\t%u\n", origData, origCmd);
    return kExitOk;
  }
  // values holds zero or two items here: the option takes at most two, and main rejects exactly
  // one.
  long ports[2];
  for (int i = 0; i < 2; ++i) {
    char* end;
    ports[i] = strtol(values[i].c_str(), &end, 10);
    // Base-10 only, and the whole text must be used: "5000x" or an empty value is a usage error.
    if (values[i].empty() || *end != '\0') return Usage("'" + values[i] + "' is not a valid integer value");
    // The range is checked per value in order: "80" gives refusal 238 before the second value is
    // looked at.
    if (ports[i] < 1024 || ports[i] > 65535) return Refuse(238);
  }
  // Writing the same pair again is refused, as a warning, and still exits with kExitRefused.
  if (ports[0] == origData && ports[1] == origCmd) return Refuse(211, "warning");
  const char* labels[2] = {"Listening Data Port", "Listening Command Port"};
  uint32_t orig[2] = {origData, origCmd};
  // Only a port that changes is passed to check_listen_port; a nonzero result refuses with text
  // 239 naming that port's label.
  for (int i = 0; i < 2; ++i)
    if (ports[i] != orig[i] && TFormReverse::check_listen_port(ports[i]) != 0) {
      char text[256];
      snprintf(text, sizeof text, MgrText(239), labels[i]);
      return RefuseText(239, text);
    }
  if (dryRun) {
    // The dry run prints "oldData oldCmd -> newData newCmd" and writes nothing.
    printf("%u\t%u\t->\t%ld\t%ld\n", origData, origCmd, ports[0], ports[1]);
    return kExitOk;
  }
  model.reverseDataPort = static_cast<uint32_t>(ports[0]);
  model.reverseCmdPort = static_cast<uint32_t>(ports[1]);
  // The model is updated before the write, so on failure it holds ports that were not stored.
  if (!WriteReverseListeners(model.osClass(), model.reverseDataPort, model.reverseCmdPort))
    return Usage("the driver's Parameters key is missing (is the root installed?)");
  // The service is told only after a successful write.
  NotifyService(130);
  return kExitOk;
}

int RunEdit(TDsList& model, Command& command) {
  // The lock is taken before Reload and held until return, so the list read, edited and applied
  // here cannot be changed by another manager in between; its destructor releases it on every
  // return.
  ApplyLock lock;
  if (!lock.held()) return Usage("cannot take the manager's lock in " + aer::RunDir());
  model.Reload();
  int rc = kExitOk;
  if (command.name == "add") {
    rc = EditAdd(model, command.add);
  } else if (command.name == "set") {
    // The parsed COM numbers go into the set options, so EditSet sees them as part of its input.
    if (!ParseComList(command.comList, &command.set.comNumbers)) return Usage("bad port list " + command.comList);
    rc = EditSet(model, command.set);
  } else if (command.name == "remove") {
    std::vector<uint32_t> numbers;
    if (!ParseComList(command.comList, &numbers)) return Usage("bad port list " + command.comList);
    rc = EditRemove(model, numbers);
  } else if (command.name == "import") {
    // Import and reverse-ports return their own results and bypass the common dry-run and apply
    // steps below.
    return RunImport(model, command.file, command.dryRun);
  } else if (command.name == "reverse-ports") {
    return RunReversePorts(model, command.reversePorts, command.dryRun);
  }
  // A failed edit leaves the stored list untouched: nothing is printed and nothing is applied.
  if (rc != kExitOk) return rc;
  if (command.dryRun) {
    PrintPending(model);
    return kExitOk;
  }
  return Apply(model);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"aerdrvmgr: maps Aerlo device ports to COM ports (port list of $AERLO_ROOT); without a command it "
               "opens its window"};
  // At most one subcommand; none at all opens the window.
  app.require_subcommand(0, 1);
  Command c;
  WindowOptions window;
  app.add_option("--platform", window.platform, "the window's Qt platform plugin, e.g. offscreen or xcb");
  // Pictures of the forms for the documentation (scripts/screenshots.sh); not for users.
  app.add_option("--screenshot", window.screenshot)->group("");
  app.add_option("--form", window.form)->group("");
  const std::vector<std::string> onOff = {"on", "off"};

  app.add_subcommand("list", "one tab-separated line per port, in list order");

  CLI::App* search = app.add_subcommand("search", "search the network for Aerlo devices and list them");
  search->add_flag("--json", c.json, "the list as a JSON array");

  CLI::App* add = app.add_subcommand("add", "map a device's serial ports to new COM ports, then apply");
  auto* lan = add->add_option("--lan", c.add.lan, "the device's LAN address or host name");
  auto* wan = add->add_option("--wan", c.add.wan, "the device's WAN address or host name");
  auto* reverse = add->add_option("--reverse", c.add.reverse, "LAN MAC of a Reverse Pipelink device");
  auto* fromSearch = add->add_flag("--search", c.add.search, "search, then add found devices (see --select)");
  // The pairwise exclusions here and below make --lan, --wan, --reverse and --search mutually
  // exclusive; at least one is demanded after parsing.
  lan->excludes(wan)->excludes(reverse)->excludes(fromSearch);
  wan->excludes(reverse)->excludes(fromSearch);
  reverse->excludes(fromSearch);
  // --select is accepted only together with --search.
  add->add_option("--select", c.add.select, "N[,N...]: the rows of the found list to add (default: those with a port not mapped yet)")
      ->needs(fromSearch);
  add->add_option("--data-port", c.add.dataPort, "first data port (default 950)")->excludes(reverse)->excludes(fromSearch);
  add->add_option("--cmd-port", c.add.cmdPort, "first command port (default 966)")->excludes(reverse)->excludes(fromSearch);
  add->add_option("--ports", c.add.ports, "number of serial ports, 1 or 2 (default 1)")->excludes(fromSearch);
  add->add_option("--autoip-mac", c.add.autoipMac, "MAC for the Auto IP report")->excludes(reverse)->excludes(fromSearch);
  add->add_flag("--dry-run", c.dryRun, "print the pending changes, apply nothing");

  CLI::App* set = app.add_subcommand("set", "change the settings of ports, then apply");
  set->add_option("ports", c.comList, "COMn[,COMn...]")->required();
  set->add_option("--com", c.set.com, "COM number of the first port (the others follow), or auto");
  set->add_option("--tx-mode", c.set.txMode)->check(CLI::IsMember({"hi-performance", "classical"}));
  set->add_option("--fifo", c.set.fifo)->check(CLI::IsMember(onOff));
  set->add_option("--timeout", c.set.timeout, "network timeout, 500..20000 ms");
  set->add_option("--reconnect", c.set.reconnect)->check(CLI::IsMember(onOff));
  set->add_option("--return-error", c.set.returnError)->check(CLI::IsMember(onOff));
  set->add_option("--fast-flush", c.set.fastFlush)->check(CLI::IsMember(onOff));
  set->add_option("--autoip-mac", c.set.autoipMac, "MAC for the Auto IP report, or off");
  set->add_option("--serial", c.set.serial, "BAUD,P,D,S serial defaults, e.g. 9600,n,8,1");
  set->add_option("--flow", c.set.flow)->check(CLI::IsMember({"none", "rts-cts", "xon-xoff"}));
  set->add_option("--secure", c.set.secure)->check(CLI::IsMember(onOff));
  set->add_option("--keep-connection", c.set.keepConnection)->check(CLI::IsMember(onOff));
  set->add_flag("--dry-run", c.dryRun, "print the pending changes, apply nothing");

  CLI::App* removeCmd = app.add_subcommand("remove", "remove ports, then apply");
  removeCmd->add_option("ports", c.comList, "COMn[,COMn...]")->required();
  removeCmd->add_flag("--dry-run", c.dryRun, "print the pending changes, apply nothing");

  CLI::App* exportCmd = app.add_subcommand("export", "write the port list as an INI file");
  exportCmd->add_option("file", c.file, "the file to write")->required();

  CLI::App* importCmd = app.add_subcommand("import", "add the ports of an exported INI file, then apply");
  importCmd->add_option("file", c.file, "the file to read")->required();
  importCmd->add_flag("--dry-run", c.dryRun, "print the pending changes, apply nothing");

  CLI::App* reversePorts = app.add_subcommand("reverse-ports", "show or set the Reverse Pipelink listen ports");
  // Zero values show the ports, two set them; one value passes the parser and is rejected after
  // parsing.
  reversePorts->add_option("ports", c.reversePorts, "DATA CMD")->expected(0, 2);
  reversePorts->add_flag("--dry-run", c.dryRun, "print the change, write nothing");

  try {
    // The extra checks below throw CLI errors so that they are reported through app.exit like the
    // parser's own errors.
    app.parse(argc, argv);
    if (c.reversePorts.size() == 1) throw CLI::ValidationError("reverse-ports takes DATA and CMD, or nothing");
    if (add->parsed() && lan->count() + wan->count() + reverse->count() + fromSearch->count() == 0)
      throw CLI::RequiredError("--lan, --wan, --reverse or --search");
    std::vector<uint32_t> rows;
    // The parsed rows are only a validity check here and are then discarded.
    if (!c.add.select.empty() && !ParseRowList(c.add.select, &rows))
      throw CLI::ValidationError("--select takes row numbers of the found list, e.g. 1,3");
  } catch (const CLI::ParseError& e) {
    // app.exit prints the message or the help text; a zero code, as for --help, stays 0, and every
    // other error becomes kExitUsage.
    int rc = app.exit(e);
    return rc == 0 ? 0 : kExitUsage;
  }
  // The root must exist already: the manager never makes one by accident.
  struct stat root;
  // The check runs before every subcommand and before the window.
  if (stat(aer::SystemRoot().c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) {
    fprintf(stderr, "aerdrvmgr: no system root at %s (set AERLO_ROOT, or create it with `aersys install`)\n",
            aer::SystemRoot().c_str());
    return kExitRefused;
  }
  if (app.get_subcommands().empty()) {
    // Qt would abort without a display; a command line without one gets a word instead.
    if (window.platform.empty() && getenv("QT_QPA_PLATFORM") == nullptr && getenv("DISPLAY") == nullptr &&
        getenv("WAYLAND_DISPLAY") == nullptr)
      return Usage("the window needs a display (or --platform offscreen); see --help for the commands");
    // The window works on the same root and list as the commands.
    return RunWindow(argv[0], window);
  }
  // Exactly one subcommand is present here, because none went to the window and the parser allows
  // at most one.
  c.name = app.get_subcommands()[0]->get_name();

  // The model is built for the detected OS class, which decides, among other things, whether
  // reverse ports are allowed.
  TDsList model(QueryOsClass());
  if (c.name == "list") return RunList(model);
  if (c.name == "search") return RunSearchCommand(model, c.json);
  // The search runs before the manager's lock is taken: the found list is the program's own, and
  // another manager need not wait five seconds or more for it.
  if (c.name == "add" && c.add.search) {
    int rc = SearchDevices(model);
    if (rc != kExitOk) return rc;
  }
  if (c.name == "export") return RunExport(model, c.file);
  // Only add, set, remove, import and reverse-ports reach RunEdit, because list, search and export
  // have already returned.
  return RunEdit(model, c);
}
