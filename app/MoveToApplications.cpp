#include "app/MoveToApplications.h"

void moveToApplicationsFolderIfNecessary()
{
    // Nothing applies here, and nothing is said.
}
