#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

class QWidget;

// Open and save panels shown as sheets on a window: window-modal file dialogs, opened without a
// nested event loop, whose completion runs once when the user has chosen or cancelled. Tests install
// a starter of their own and answer the panels themselves.
namespace FilePanel {

inline constexpr int kResponseCancel = 0;
inline constexpr int kResponseOK = 1;

struct OpenPanelOptions
{
    bool canChooseDirectories = false;
    bool canChooseFiles = true;
    bool allowsMultipleSelection = false;
    // Extensions without the period; empty: any file.
    QStringList allowedFileTypes;
    // Names the allowed files in the type filter ("Track files"); empty: a name made from the types.
    QString fileTypesDescription;
    QString prompt;
    // The folder the panel opens in; the home folder when absent.
    std::optional<QString> directory;
};

struct SavePanelOptions
{
    // Extensions without the period; the first is the one a typed name gets when it has none of them.
    QStringList allowedFileTypes;
    bool canSelectHiddenExtension = false;
    bool canCreateDirectories = true;
    QString nameFieldStringValue;
    QString fileTypesDescription;
    // The folder the panel opens in; the home folder when absent.
    std::optional<QString> directory;
};

using OpenCompletion = std::function<void(int response, const QList<QUrl> &urls)>;
using SaveCompletion = std::function<void(int response, const QUrl &url)>;

// What shows the panels. The default shows QFileDialogs on the window.
class Starter
{
public:
    virtual ~Starter() = default;
    virtual void beginOpenPanel(QWidget *window, const OpenPanelOptions &options, OpenCompletion completion) = 0;
    virtual void beginSavePanel(QWidget *window, const SavePanelOptions &options, SaveCompletion completion) = 0;
};

// Shows the panel with the current starter; returns at once.
void beginOpenPanel(QWidget *window, const OpenPanelOptions &options, OpenCompletion completion);
void beginSavePanel(QWidget *window, const SavePanelOptions &options, SaveCompletion completion);

// Replaces the starter (not owned; null restores the default).
void setStarter(Starter *starter);

// The saved name with an allowed extension: the name itself when its extension (any case) is one of
// allowedFileTypes or the list is empty, else the name with the first allowed extension appended.
QString fileNameWithAllowedExtension(const QString &name, const QStringList &allowedFileTypes);

} // namespace FilePanel
