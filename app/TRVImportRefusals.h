#pragma once

#include <QString>

#include <optional>

class GPSPreset;

// What keeps a preset's run from starting, or from doing all it was asked, told on the import screen
// before the user names a file.
class TRVImportRefusals
{
public:
    // Why the Erase box is off for the preset: a converter driver that takes no erase option (the
    // converter goes on without an option its driver does not take, and the logger would keep its
    // log while the run reported success). Absent for other helpers, and while the installed
    // converter's list is not there yet (or empty).
    static std::optional<QString> eraseUnavailableReason(const GPSPreset *preset);
    // Why a run of the preset cannot start: a tool missing from the bundle, a driver the installed
    // converter lacks. Waits for the installed converter's list.
    static std::optional<QString> importRefusal(const GPSPreset &preset);
};
