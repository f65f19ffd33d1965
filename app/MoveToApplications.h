#pragma once

// Offers to move the application into the Applications folder. Linux has no such folder that
// applications are expected in: the call does nothing (and logs nothing, since nothing applies).
void moveToApplicationsFolderIfNecessary();
