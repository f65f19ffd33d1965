#pragma once

// Offers to move the application into the Applications folder. Linux has no such folder that
// applications are expected in: the call writes one line to the system log and does nothing more.
void moveToApplicationsFolderIfNecessary();
