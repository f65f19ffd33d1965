#pragma once

#include "app/QMRDropView.h"
#include "app/TRVContentViewController.h"
#include "app/TRVFolderExpansion.h"
#include "engine/formats/GPSOutputFormat.h"
#include "engine/formats/TrackFileFormat.h"

#include <QComboBox>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class UserDefaults;

namespace Ui {
class TRVConvertViewController;
}

inline const QString gpsConvertSelectedInputFormat = QStringLiteral("gpsConvertSelectedInputFormat");
inline const QString gpsConvertSelectedDataType = QStringLiteral("gpsConvertSelectedDataType");
inline const QString gpsConvertSelectedOutputFormat = QStringLiteral("gpsConvertSelectedOutputFormat");
inline const QString gpsConvertInputDirectory = QStringLiteral("gpsConvertInputDirectory");
inline const QString gpsConvertOutputDirectory = QStringLiteral("gpsConvertOutputDirectory");

// The screen that converts track files already on disk. Inputs come from an open panel, from a drop
// on the screen or from a memory-card logger the main view has found; folders are expanded into the
// track files inside them, the input format is detected from the first file, and Convert opens a
// convert progress page in a navigation sheet once the user has named the output file.
//
// Files given alone are taken at once; a list that holds a folder is expanded on a worker thread
// while the inputs line says the list is being read, and a later choice, drop, memory card or reset
// replaces an expansion still running. A folder's files count as if they had been given one by one:
// every readable extension is taken, each folder's files in the order of their names (numbers by
// value), and a list of two formats is refused on Convert with the same message either way. Nothing
// is left out unsaid: a track file that cannot be read, lies more than five folder levels down or
// has a name that is not UTF-8, and a folder that cannot be searched, refuse the list on Convert
// with a message naming the first of them (at once when nothing else was found).
//
// The input-format pop-up shows the first file's format, or no format when that could not be told
// (no rule knows the file, or only its name claims a format the installed GPSBabel cannot read)
// until the user picks one for this list.
//
// Convert checks the list before the save panel opens (GPSInputFileList): a file whose format is
// not known, files of different formats (both unless the user chose the format for this list), a
// format GPSBabel cannot read. A long list is checked on a worker while the inputs line says so, and
// a new list drops a check still running. The list passed on to the page is the checked one.
//
// The screen's view is a drop view with the screen as its dragging destination.
class TRVConvertViewController : public TRVContentViewController, public QMRDropViewDraggingDestination
{
    Q_OBJECT
    Q_PROPERTY(QStringList inputFilePaths READ inputFilePaths WRITE setInputFilePaths NOTIFY inputFilePathsChanged)
    Q_PROPERTY(
        qulonglong selectedDataType READ selectedDataType WRITE setSelectedDataType NOTIFY selectedDataTypeChanged)
    Q_PROPERTY(qulonglong selectedOutputFormat READ selectedOutputFormat WRITE setSelectedOutputFormat NOTIFY
            selectedOutputFormatChanged)
    Q_PROPERTY(bool conversionPending READ conversionPending NOTIFY conversionPendingChanged)

public:
    // defaults: the store the screen remembers its choices in (standard() when null; not owned).
    explicit TRVConvertViewController(QWidget *parent = nullptr, UserDefaults *defaults = nullptr);
    ~TRVConvertViewController() override;

    QMRDropView *view() const { return m_view; }

    const QList<TrackFileFormat> &inputFormats() const { return m_inputFormats; }

    // Absent and empty both mean no inputs.
    QStringList inputFilePaths() const { return m_inputFilePaths.value_or(QStringList()); }
    void setInputFilePaths(const std::optional<QStringList> &paths);
    const std::optional<QString> &selectedInputFormat() const { return m_selectedInputFormat; }
    // Whether the user chose the input format for the current list (the pop-up), rather than it
    // being detected from the first file.
    bool inputFormatChosen() const { return m_inputFormatChosen; }
    void setSelectedInputFormat(const std::optional<QString> &format);
    quint64 selectedDataType() const { return m_selectedDataType; }
    void setSelectedDataType(quint64 dataType);
    quint64 selectedOutputFormat() const { return m_selectedOutputFormat; }
    void setSelectedOutputFormat(quint64 outputFormat);
    bool conversionPending() const { return m_conversionPending; }

    QLabel *inputFilesLabel() const { return m_inputFilesLabel; }
    QComboBox *inputFormatPopUpButton() const { return m_inputFormatPopUpButton; }
    QPushButton *convertButton() const { return m_convertButton; }

    void updateInputFilesLabel();
    void updateInputFileFormat();
    // Files and folders as the user gave them, expanded into the files to convert: every file of a
    // readable extension, given directly or found in a folder (each folder's in the order of their
    // names); a list of several formats is refused on Convert, wherever its files came from.
    QStringList resolveFilePaths(const QStringList &paths) const;
    // Whether an expansion of folders is running.
    bool isReadingInputs() const;
    // Whether the check of a long list on Convert is running (the save panel opens after it).
    bool isCheckingInputs() const;
    void updateHelperCredit();
    void massStorageDeviceFoundNotification(const Notification &notification);

    std::optional<Qt::DropActions> dropViewDraggingEntered(QMRDropView *view, const QMRDraggingInfo &info) override;
    std::optional<bool> dropViewPerformDragOperation(QMRDropView *view, const QMRDraggingInfo &info) override;

public Q_SLOTS:
    void open();
    void convert();
    void reset();

Q_SIGNALS:
    void inputFilePathsChanged();
    void selectedInputFormatChanged();
    void selectedDataTypeChanged();
    void selectedOutputFormatChanged();
    void conversionPendingChanged();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void viewDidLoad();
    void viewDidAppear();
    void setConversionPending(bool pending);
    UserDefaults &defaults() const;
    void startConversion(QWidget *window, const QStringList &inputs, const std::optional<QString> &inputFormat,
        bool inputFormatChosen, const QStringList &types, const QString &outputFormat, const QString &outputPath);
    void beginSavePanel(QWidget *window, QStringList inputs, const std::optional<QString> &inputFormat,
        bool formatChosen, const QStringList &types, const QStringList &runDataTypes, const QString &outputFormat);
    // The controls follow the properties.
    void updateControls();
    // Takes paths as the inputs, expanded (see the class comment). An empty result replaces the
    // inputs only when emptyReplaces; false when it is known at once that nothing was taken.
    bool expandIntoInputs(const QStringList &paths, bool emptyReplaces);
    void takeExpandedInputs(const TRVFolderExpansion::Expanded &expanded, bool emptyReplaces);
    // Tells why the list cannot be converted, before any panel.
    static void presentRefusal(QWidget *window, const QString &reason);
    void refuse(const QString &reason);

    UserDefaults *m_defaults = nullptr;
    QMRDropView *m_view = nullptr;
    Ui::TRVConvertViewController *m_ui = nullptr;
    QPointer<QLabel> m_inputFilesLabel;
    QPointer<QComboBox> m_inputFormatPopUpButton;
    QPointer<QPushButton> m_convertButton;

    QList<TrackFileFormat> m_inputFormats;
    std::optional<QStringList> m_inputFilePaths;
    std::optional<QString> m_selectedInputFormat;
    quint64 m_selectedDataType = 0;
    quint64 m_selectedOutputFormat = 0;
    bool m_conversionPending = false;
    std::unique_ptr<TRVFolderExpansion> m_expansion;
    std::unique_ptr<TRVFolderExpansion> m_check;
    // The user chose the input format in its pop-up since the input list was set.
    bool m_inputFormatChosen = false;
    // The first file's format could not be told (the pop-up shows none until the user picks one).
    bool m_inputFormatUntold = false;
    // What the expansion of the list left out (a message naming the first such file): Convert
    // refuses the list with it.
    std::optional<QString> m_inputsLeftOut;
};
