#include "app/MoveToApplications.h"

#include "platform/SystemLog.h"

void moveToApplicationsFolderIfNecessary()
{
    SystemLog::log(QStringLiteral("Move to Applications folder: not applicable on this system"));
}
