// The manager's texts by number: captions, list words and the messages every dialog and the
// command line show.
#pragma once

// The text of a number; "" for a number the table does not have.
const char* MgrText(int id);
