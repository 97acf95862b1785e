// The window program: aerdrvmgr without a command.
#pragma once

#include <string>

struct WindowOptions {
  std::string platform;    // Qt's platform plugin ("" for the default)
  std::string form;        // with screenshot: which form ("main" by default)
  std::string screenshot;  // a PNG to write one form into instead of running the window
};

// Classifies Windows, makes the port list model and the main window (title 401) and runs the
// window's message loop; the exit status.
int RunWindow(const char* argv0, const WindowOptions& options);
