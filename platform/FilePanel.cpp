/*
 * Shows open and save panels through a replaceable starter: the free functions hand each request
 * to the installed Starter or, when none is set, to a built-in one that opens a QFileDialog
 * window-modally and returns at once. Each dialog deletes itself on close, and its finished signal
 * calls the completion with kResponseOK or kResponseCancel and the chosen URLs or URL. An open
 * panel that takes both files and folders uses Qt's widget dialog with an accept that takes
 * folders too.
 */
#include "platform/FilePanel.h"

#include "platform/Localization.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>

namespace FilePanel {

namespace {

// Types {"gpx", "Kml"} with no description give "GPX, KML files (*.gpx *.GPX *.kml *.KML)". A type
// without letters, such as "123", gives one pattern, and removeDuplicates drops the repeats where
// types differ only in case.
QString nameFilter(const QStringList &types, const QString &description)
{
    // Listed in both cases: whether the dialog compares names without regard to case depends on the
    // file system.
    QStringList patterns;
    for (const QString &type : types) {
        patterns.append(QStringLiteral("*.") + type.toLower());
        if (type.toUpper() != type.toLower())
            patterns.append(QStringLiteral("*.") + type.toUpper());
    }
    patterns.removeDuplicates();
    QString name = description;
    if (name.isEmpty()) {
        QStringList upper;
        for (const QString &type : types)
            upper.append(type.toUpper());
        name = Localization::localizedString(QStringLiteral("%1 files")).arg(upper.join(QStringLiteral(", ")));
    }
    return QStringLiteral("%1 (%2)").arg(name, patterns.join(QLatin1Char(' ')));
}

QString startFolder(const std::optional<QString> &directory)
{
    // A missing directory, or one that names a file, falls back to the home folder.
    if (directory && QFileInfo(*directory).isDir())
        return *directory;
    return QDir::homePath();
}

// An open dialog that takes folders as well as files: the accept button takes whatever is selected
// (a double click still opens a folder).
class OpenDialog : public QFileDialog
{
public:
    OpenDialog(QWidget *parent, bool takesFolders)
        : QFileDialog(parent)
        , m_takesFolders(takesFolders)
    {
    }

    QList<QUrl> chosen;

    void accept() override
    {
        // Otherwise every selected path must exist, or the dialog stays open. QDialog::accept is
        // then called directly, past QFileDialog's own handling of the selection, so a selected
        // folder is returned in chosen.
        if (!m_takesFolders || fileMode() == QFileDialog::Directory) {
            QFileDialog::accept();
            return;
        }
        QList<QUrl> urls;
        for (const QString &path : selectedFiles()) {
            if (!QFileInfo::exists(path))
                return;
            urls.append(QUrl::fromLocalFile(path));
        }
        if (urls.isEmpty())
            return;
        chosen = urls;
        QDialog::accept();
    }

private:
    bool m_takesFolders;
};

class DialogStarter final : public Starter
{
public:
    void beginOpenPanel(QWidget *window, const OpenPanelOptions &options, OpenCompletion completion) override
    {
        // The accept override runs only in Qt's widget dialog, so the native dialog is turned off
        // just for this case. The file mode stays a files mode, so the override's own branch is
        // taken.
        const bool takesFolders = options.canChooseDirectories && options.canChooseFiles;
        auto *dialog = new OpenDialog(window, takesFolders);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setOption(QFileDialog::DontUseNativeDialog, takesFolders);
        if (options.canChooseFiles)
            dialog->setFileMode(
                options.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        else
            dialog->setFileMode(QFileDialog::Directory);
        if (!options.allowedFileTypes.isEmpty() && options.canChooseFiles)
            dialog->setNameFilter(nameFilter(options.allowedFileTypes, options.fileTypesDescription));
        if (!options.prompt.isEmpty())
            dialog->setLabelText(QFileDialog::Accept, options.prompt);
        dialog->setDirectory(startFolder(options.directory));
        // The dialog is the lambda's context, so the connection goes when WA_DeleteOnClose deletes
        // it. chosen is filled only by the override's accept; otherwise an accepted dialog passes
        // its selectedUrls, and a cancelled one passes an empty list.
        QObject::connect(dialog, &QDialog::finished, dialog, [dialog, completion](int result) {
            QList<QUrl> urls = dialog->chosen;
            if (urls.isEmpty() && result == QDialog::Accepted)
                urls = dialog->selectedUrls();
            if (completion)
                completion(result == QDialog::Accepted ? kResponseOK : kResponseCancel, urls);
        });
        dialog->open();
    }

    void beginSavePanel(QWidget *window, const SavePanelOptions &options, SaveCompletion completion) override
    {
        auto *dialog = new QFileDialog(window);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setOption(QFileDialog::ShowDirsOnly, false);
        if (!options.canCreateDirectories)
            dialog->setOption(QFileDialog::ReadOnly, true);
        if (!options.allowedFileTypes.isEmpty()) {
            dialog->setNameFilter(nameFilter(options.allowedFileTypes, options.fileTypesDescription));
            // The dialog adds the first type only to a name with no extension. A name with another
            // extension is completed below: "track.txt" with types {"gpx"} becomes
            // "track.txt.gpx".
            dialog->setDefaultSuffix(options.allowedFileTypes.first());
        }
        dialog->setDirectory(startFolder(options.directory));
        dialog->selectFile(options.nameFieldStringValue);
        // Copied so that the lambda keeps the types after the options, held by reference, are
        // gone.
        const QStringList types = options.allowedFileTypes;
        QObject::connect(dialog, &QDialog::finished, dialog, [dialog, completion, types](int result) {
            QUrl url;
            if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
                const QFileInfo chosen(dialog->selectedFiles().first());
                url = QUrl::fromLocalFile(
                    chosen.dir().filePath(fileNameWithAllowedExtension(chosen.fileName(), types)));
            }
            if (completion)
                completion(result == QDialog::Accepted ? kResponseOK : kResponseCancel, url);
        });
        dialog->open();
    }
};

Starter *s_starter = nullptr;

Starter &starter()
{
    // Made on first use; it is used whenever s_starter is null.
    static DialogStarter dialogs;
    return s_starter ? *s_starter : dialogs;
}

} // namespace

void beginOpenPanel(QWidget *window, const OpenPanelOptions &options, OpenCompletion completion)
{
    starter().beginOpenPanel(window, options, std::move(completion));
}

void beginSavePanel(QWidget *window, const SavePanelOptions &options, SaveCompletion completion)
{
    starter().beginSavePanel(window, options, std::move(completion));
}

void setStarter(Starter *replacement)
{
    s_starter = replacement;
}

QString fileNameWithAllowedExtension(const QString &name, const QStringList &allowedFileTypes)
{
    if (allowedFileTypes.isEmpty() || name.isEmpty())
        return name;
    // The suffix is the text after the last period. For types {"gpx"}, "route.GPX" is kept, and
    // "gpx", which has no period, becomes "gpx.gpx".
    const QString suffix = QFileInfo(name).suffix();
    for (const QString &type : allowedFileTypes) {
        if (suffix.compare(type, Qt::CaseInsensitive) == 0)
            return name;
    }
    return name + QLatin1Char('.') + allowedFileTypes.first();
}

} // namespace FilePanel
