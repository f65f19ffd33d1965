#include "app/TRVConvertViewController.h"

#include "app/TRVFolderExpansion.h"
#include "app/TRVMainViewController.h"
#include "app/TRVPopUpItems.h"
#include "app/TRVSheetStarter.h"
#include "app/TRVTabViewController.h"
#include "app/sheets/TRVConvertSheetViewController.h"
#include "engine/GPSConversionHelperManager.h"
#include "engine/formats/GPSInputFileList.h"
#include "engine/helpers/GPSBabelFormatList.h"
#include "platform/ErrorPresenter.h"
#include "platform/FilePanel.h"
#include "platform/Localization.h"
#include "platform/RunLoop.h"
#include "platform/StringFormat.h"
#include "platform/UserDefaults.h"
#include "utilities/FileManagerTrelvane.h"
#include "utilities/NSUserDefaultsTrelvane.h"
#include "utilities/SymlinksAndAliases.h"

#include "ui_TRVConvertViewController.h"

#include <QCollator>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The deepest folder level below a given item that an expansion looks into.
constexpr qint64 kMaximumFolderDepth = 5;

QString lowerCaseExtension(const QString &path)
{
    return QFileInfo(path).suffix().toLower();
}

// The folder of a path: the path without its last component.
QString folderOfPath(const QString &path)
{
    return QFileInfo(path).path();
}

// How a message names a file that an expansion left out: by its name when it was given, else by its
// path from the given folder it was found in (the whole path when no given folder holds it).
QString shownPath(const QString &path, quint64 depth, const QStringList &given)
{
    if (depth == 0)
        return QFileInfo(path).fileName();
    for (const QString &item : given) {
        const std::optional<QString> folder = qmr_stringByResolvingSymlinksAndAliases(item);
        if (folder && folder->size() > 1 && path.startsWith(*folder + QLatin1Char('/')))
            return QFileInfo(*folder).fileName() + path.mid(folder->size());
    }
    return path;
}

QString leftOutText(const QString &shown, FilePathOmission omission, int error)
{
    switch (omission) {
    case FilePathOmission::Unreadable:
        return Localization::localizedString(
            QStringLiteral(
                "“%1” was left out: it cannot be read (%2). Make it readable, or choose the files without it."))
            .arg(shown, qt_error_string(error));
    case FilePathOmission::NotSearchable:
        return Localization::localizedString(
            QStringLiteral("“%1” was left out: the folder cannot be searched (%2). Make "
                           "it readable, or choose the files without it."))
            .arg(shown, qt_error_string(error));
    case FilePathOmission::BelowMaximumDepth:
        return Localization::localizedString(
            QStringLiteral("“%1” was left out: it lies more than %2 folder levels down. Choose a folder nearer to it."))
            .arg(shown, QString::number(kMaximumFolderDepth));
    case FilePathOmission::NameNotUTF8:
        break;
    }
    return Localization::localizedString(
        QStringLiteral("“%1” was left out: its name is not valid UTF-8. Rename it, or choose the files without it."))
        .arg(shown);
}

// Files and folders as the user gave them, expanded into the files to convert: every file of a
// readable extension, given directly or met in a folder, each folder's in the order of their names;
// and the first of them that could not be taken (a file that cannot be read or lies too deep, a
// folder that cannot be searched, a name that is not UTF-8). Runs on any thread; cancelled may be null.
TRVFolderExpansion::Expanded expandedInputs(const QStringList &paths, const std::atomic<bool> *cancelled)
{
    const QSet<QString> &readable = TrackFileFormat::readableExtensions();
    const auto isTrackFile = [&readable](const QString &path) {
        const QString extension = lowerCaseExtension(path);
        return !extension.isEmpty() && readable.contains(extension);
    };
    TRVFolderExpansion::Expanded expanded;
    qint64 maxDepth = kMaximumFolderDepth;
    expanded.files = ::resolveFilePaths(
        paths, maxDepth, [&isTrackFile](const QString &path, quint64) { return isTrackFile(path); }, cancelled,
        [&](const QString &path, quint64 depth, FilePathOmission omission, int error) {
            // A file of no track format is no loss; a folder that cannot be searched may hold any.
            if (omission != FilePathOmission::NotSearchable && !isTrackFile(path))
                return true;
            expanded.leftOut = leftOutText(shownPath(path, depth, paths), omission, error);
            return false;
        });
    return expanded;
}

// The longest list whose check on Convert runs on the main thread: checking a file costs a look at
// its first lines.
constexpr qsizetype kInputsCheckedAtOnce = 64;

// The most paths the inputs line's tool tip lists: a longer list would only fill the screen.
constexpr qsizetype kMaximumToolTipPaths = 20;

} // namespace

TRVConvertViewController::TRVConvertViewController(QWidget *parent, UserDefaults *defaults)
    : TRVContentViewController(parent)
    , m_defaults(defaults)
    , m_view(new QMRDropView(this))
    , m_ui(new Ui::TRVConvertViewController)
{
    setObjectName(QStringLiteral("TRVConvertViewController"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    m_ui->setupUi(m_view);
    m_inputFilesLabel = m_ui->inputFilesLabel;
    m_inputFormatPopUpButton = m_ui->inputFormatPopUpButton;
    m_convertButton = m_ui->convertButton;
    m_expansion = std::make_unique<TRVFolderExpansion>();
    m_check = std::make_unique<TRVFolderExpansion>();

    connect(m_ui->openButton, &QPushButton::clicked, this, [this] { open(); });
    connect(m_ui->convertButton, &QPushButton::clicked, this, [this] { convert(); });
    connect(m_ui->resetButton, &QPushButton::clicked, this, [this] { reset(); });
    connect(m_ui->outputNotesButton, &QToolButton::clicked, this,
        [this] { showOutputNotesAction(m_ui->outputNotesButton); });
    connect(m_ui->inputFormatPopUpButton, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < m_inputFormats.size()) {
            // The user's choice stands for the whole list until the list changes.
            m_inputFormatChosen = true;
            setSelectedInputFormat(m_inputFormats.at(index).format());
        }
    });
    connect(m_ui->dataTypePopUpButton, &QComboBox::activated, this,
        [this](int index) { setSelectedDataType(static_cast<quint64>(qMax(index, 0))); });
    connect(m_ui->outputFormatPopUpButton, &QComboBox::activated, this,
        [this](int index) { setSelectedOutputFormat(static_cast<quint64>(qMax(index, 0))); });

    viewDidLoad();
}

TRVConvertViewController::~TRVConvertViewController()
{
    m_expansion.reset();
    m_check.reset();
    m_view->setDraggingDestination(nullptr);
    delete m_ui;
}

UserDefaults &TRVConvertViewController::defaults() const
{
    return m_defaults ? *m_defaults : UserDefaults::standard();
}

void TRVConvertViewController::viewDidLoad()
{
    m_view->registerForDraggedTypes({QMRDraggedURLType});
    m_view->setDraggingDestination(this);

    // Sorted as the file manager sorts names: without regard to case, numbers by value.
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    m_inputFormats = TrackFileFormat::trackFileFormats();
    std::stable_sort(
        m_inputFormats.begin(), m_inputFormats.end(), [&collator](const TrackFileFormat &a, const TrackFileFormat &b) {
            return collator.compare(a.name(), b.name()) < 0;
        });
    {
        const QSignalBlocker blocker(m_ui->inputFormatPopUpButton);
        for (const TrackFileFormat &format : std::as_const(m_inputFormats))
            m_ui->inputFormatPopUpButton->addItem(format.name(), format.format());
        m_ui->inputFormatPopUpButton->setPlaceholderText(
            Localization::localizedString(QStringLiteral("Choose the input format")));
    }

    m_selectedInputFormat = defaults().stringForKey(gpsConvertSelectedInputFormat);
    m_selectedDataType = static_cast<quint64>(defaults().integerForKey(gpsConvertSelectedDataType));
    m_selectedOutputFormat = static_cast<quint64>(defaults().integerForKey(gpsConvertSelectedOutputFormat));
    updateInputFilesLabel();
    updateControls();

    // The formats the installed GPSBabel reads are asked for now, off the main thread, so that Convert
    // finds them there; a first file that came before them is looked at again.
    GPSBabelFormatList::whenInstalledReady(this, [this] {
        if (!m_inputFormatChosen)
            updateInputFileFormat();
    });

    observeNotification(TRVMassStorageDeviceFoundNotificationName, nullptr,
        [this](const Notification &notification) { massStorageDeviceFoundNotification(notification); });
}

void TRVConvertViewController::showEvent(QShowEvent *event)
{
    TRVContentViewController::showEvent(event);
    if (!event->spontaneous())
        viewDidAppear();
}

void TRVConvertViewController::viewDidAppear()
{
    updateHelperCredit();
}

void TRVConvertViewController::setInputFilePaths(const std::optional<QStringList> &paths)
{
    // Inputs set now replace any that a running expansion would bring, and a check of the inputs
    // before no longer counts.
    m_expansion->cancel();
    m_check->cancel();
    // A long list that goes is freed off the main thread.
    m_expansion->discard(std::exchange(m_inputFilePaths, paths));
    m_inputFormatChosen = false;
    m_inputsLeftOut.reset();
    m_inputFormatUntold = false;
    setConversionPending(paths && !paths->isEmpty());
    emit inputFilePathsChanged();
    updateInputFilesLabel();
    updateInputFileFormat();
    updateControls();
}

void TRVConvertViewController::setSelectedInputFormat(const std::optional<QString> &format)
{
    m_selectedInputFormat = format;
    emit selectedInputFormatChanged();
    updateControls();
    updateHelperCredit();
}

void TRVConvertViewController::setSelectedDataType(quint64 dataType)
{
    m_selectedDataType = dataType;
    emit selectedDataTypeChanged();
    updateControls();
}

void TRVConvertViewController::setSelectedOutputFormat(quint64 outputFormat)
{
    m_selectedOutputFormat = outputFormat;
    emit selectedOutputFormatChanged();
    updateControls();
}

void TRVConvertViewController::setConversionPending(bool pending)
{
    if (m_conversionPending == pending)
        return;
    m_conversionPending = pending;
    emit conversionPendingChanged();
}

void TRVConvertViewController::updateControls()
{
    {
        const QSignalBlocker blocker(m_ui->inputFormatPopUpButton);
        // A list whose format could not be told shows no format until the user picks one for it.
        const bool shown = m_selectedInputFormat && !(m_inputFormatUntold && !m_inputFormatChosen);
        m_ui->inputFormatPopUpButton->setCurrentIndex(
            shown ? m_ui->inputFormatPopUpButton->findData(*m_selectedInputFormat) : -1);
    }
    {
        const QSignalBlocker blocker(m_ui->dataTypePopUpButton);
        m_ui->dataTypePopUpButton->setCurrentIndex(GPSOutputFormat::dataTypePopUpIndex(m_selectedDataType));
    }
    {
        const QSignalBlocker blocker(m_ui->outputFormatPopUpButton);
        m_ui->outputFormatPopUpButton->setCurrentIndex(GPSOutputFormat::popUpIndex(m_selectedOutputFormat));
    }
    m_ui->convertButton->setEnabled(!inputFilePaths().isEmpty() && !isReadingInputs() && !isCheckingInputs());
}

void TRVConvertViewController::updateInputFilesLabel()
{
    if (isReadingInputs()) {
        m_inputFilesLabel->setText(Localization::localizedString(QStringLiteral("Reading the list of files \u2026")));
        m_inputFilesLabel->setToolTip(QString());
        return;
    }
    if (isCheckingInputs()) {
        m_inputFilesLabel->setText(Localization::localizedString(QStringLiteral("Checking the files \u2026")));
        return;
    }
    const QStringList paths = inputFilePaths();
    QString text;
    if (paths.size() == 1)
        text = TRVPopUpItems::shortenedTitle(m_inputFilesLabel, QFileInfo(paths.first()).fileName());
    else if (paths.size() > 1)
        text = stringWithFormat(Localization::localizedString(QStringLiteral("%ld files")), {paths.size()});
    m_inputFilesLabel->setText(text);
    QStringList shown = paths.first(std::min(paths.size(), kMaximumToolTipPaths));
    if (shown.size() < paths.size())
        shown.append(QStringLiteral("\u2026"));
    m_inputFilesLabel->setToolTip(shown.join(QLatin1Char('\n')));
}

void TRVConvertViewController::updateInputFileFormat()
{
    const QStringList paths = inputFilePaths();
    if (paths.isEmpty())
        return;
    // A format the name alone claims, which the installed GPSBabel cannot read, is not shown as the
    // file's (the list is there once its query has answered; until then detection alone counts).
    const std::optional<QString> format
        = GPSInputFileList::toldFormat(paths.first(), GPSBabelFormatList::installedIfReady());
    m_inputFormatUntold = !format;
    if (format)
        setSelectedInputFormat(*format);
    else
        updateControls();
}

QStringList TRVConvertViewController::resolveFilePaths(const QStringList &paths) const
{
    return expandedInputs(paths, nullptr).files;
}

bool TRVConvertViewController::isReadingInputs() const
{
    return m_expansion->isRunning();
}

bool TRVConvertViewController::isCheckingInputs() const
{
    return m_check->isRunning();
}

bool TRVConvertViewController::expandIntoInputs(const QStringList &paths, bool emptyReplaces)
{
    // Files alone cost one lookup each, as the drag's first look does: they are taken at once, and
    // only a folder, which may hold any number of files, goes to the worker.
    const bool holdsFolder
        = std::any_of(paths.begin(), paths.end(), [](const QString &path) { return QFileInfo(path).isDir(); });
    if (!holdsFolder) {
        TRVFolderExpansion::Expanded expanded = expandedInputs(paths, nullptr);
        if (expanded.files.isEmpty() && !emptyReplaces) {
            // A drop that yields nothing still replaces an expansion that was running.
            if (isReadingInputs()) {
                m_expansion->cancel();
                updateInputFilesLabel();
                updateControls();
            }
            // Told once the drop has ended.
            if (expanded.leftOut) {
                QPointer<TRVConvertViewController> self(this);
                RunLoop::nextTurn(this, [self, reason = *expanded.leftOut] {
                    if (self)
                        self->refuse(reason);
                });
            }
            return false;
        }
        takeExpandedInputs(expanded, emptyReplaces);
        return true;
    }
    m_check->cancel();
    m_expansion->start(
        paths,
        [](const QStringList &given, const std::atomic<bool> &cancelled) { return expandedInputs(given, &cancelled); },
        [this, emptyReplaces](
            const TRVFolderExpansion::Expanded &expanded) { takeExpandedInputs(expanded, emptyReplaces); });
    updateInputFilesLabel();
    updateControls();
    return true;
}

void TRVConvertViewController::takeExpandedInputs(const TRVFolderExpansion::Expanded &expanded, bool emptyReplaces)
{
    if (!expanded.files.isEmpty() || emptyReplaces) {
        setInputFilePaths(expanded.files);
        // What was left out refuses the list on Convert, as a file of it that cannot be read would.
        m_inputsLeftOut = expanded.leftOut;
    } else {
        // Nothing found: the inputs stay as they were.
        updateInputFilesLabel();
        updateControls();
    }
    // With nothing to convert, Convert cannot say it: said now.
    if (expanded.files.isEmpty() && expanded.leftOut)
        refuse(*expanded.leftOut);
}

void TRVConvertViewController::open()
{
    QWidget *window = this->window();
    if (!window || window == this)
        return;
    FilePanel::OpenPanelOptions options;
    options.canChooseDirectories = true;
    options.canChooseFiles = true;
    options.allowsMultipleSelection = true;
    QStringList types = TrackFileFormat::readableExtensions().values();
    types.sort();
    options.allowedFileTypes = types;
    options.fileTypesDescription = Localization::localizedString(QStringLiteral("Track files"));
    options.prompt = Localization::localizedString(QStringLiteral("Select"));
    options.directory = defaults().stringForKey(gpsConvertInputDirectory);
    QPointer<TRVConvertViewController> self(this);
    FilePanel::beginOpenPanel(window, options, [self](int response, const QList<QUrl> &urls) {
        if (!self || response != FilePanel::kResponseOK)
            return;
        QStringList paths;
        for (const QUrl &url : urls) {
            if (url.isLocalFile())
                paths.append(url.toLocalFile());
        }
        if (!paths.isEmpty())
            self->defaults().setObject(folderOfPath(paths.first()), gpsConvertInputDirectory);
        self->expandIntoInputs(paths, true);
    });
}

std::optional<Qt::DropActions> TRVConvertViewController::dropViewDraggingEntered(
    QMRDropView *, const QMRDraggingInfo &info)
{
    const QSet<QString> &readable = TrackFileFormat::readableExtensions();
    for (const QUrl &url : info.fileURLs()) {
        const QString path = url.toLocalFile();
        if (readable.contains(lowerCaseExtension(path)) || QFileInfo(path).isDir())
            return Qt::DropActions(Qt::CopyAction);
    }
    return Qt::DropActions(Qt::IgnoreAction);
}

std::optional<bool> TRVConvertViewController::dropViewPerformDragOperation(QMRDropView *, const QMRDraggingInfo &info)
{
    const QList<QUrl> urls = info.fileURLs();
    if (urls.isEmpty())
        return false;
    QStringList paths;
    for (const QUrl &url : urls)
        paths.append(url.toLocalFile());
    return expandIntoInputs(paths, false);
}

void TRVConvertViewController::massStorageDeviceFoundNotification(const Notification &notification)
{
    if (m_conversionPending)
        return;
    const QStringList paths
        = notification.userInfo.value(TRVMassStorageDeviceFoundNotificationFilePathsKey).toStringList();
    if (!paths.isEmpty())
        setInputFilePaths(paths);
    for (QWidget *ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        if (auto *tabs = qobject_cast<TRVTabViewController *>(ancestor)) {
            for (const TRVTabViewItem &item : tabs->tabViewItems()) {
                if (item.viewController == this) {
                    tabs->selectTabViewItemWithIdentifier(item.identifier);
                    return;
                }
            }
            return;
        }
    }
}

void TRVConvertViewController::convert()
{
    const QStringList inputs = inputFilePaths();
    const std::optional<QString> inputFormat = m_selectedInputFormat;
    const quint64 dataType = m_selectedDataType;
    const quint64 outputChoice = m_selectedOutputFormat;
    if (inputs.isEmpty() || isReadingInputs() || isCheckingInputs())
        return;

    if (inputFormat)
        defaults().setObject(*inputFormat, gpsConvertSelectedInputFormat);
    else
        defaults().removeObjectForKey(gpsConvertSelectedInputFormat);
    defaults().setInteger(static_cast<qint64>(dataType), gpsConvertSelectedDataType);
    defaults().setInteger(static_cast<qint64>(outputChoice), gpsConvertSelectedOutputFormat);

    QPointer<QWidget> window = this->window();
    if (!window || window == this)
        return;

    // What would stop the run is told now, before the user names a file. A short list is checked at
    // once; a long one on the worker, while the inputs line says so.
    const bool formatChosen = m_inputFormatChosen;
    const QString outputFormat = GPSOutputFormat::formatName(outputChoice, defaults().boolForKey(KMLUseMetricUnits));
    const QStringList types = GPSOutputFormat::allowedFileTypes(outputChoice);
    const QStringList runDataTypes = GPSOutputFormat::dataTypes(dataType);
    auto checked = [this, window, formatChosen, types, runDataTypes, outputFormat](GPSInputFileList::Check &check) {
        if (!window)
            return;
        if (check.refusal) {
            presentRefusal(window, *check.refusal);
            return;
        }
        beginSavePanel(window, std::move(check.files), check.format, formatChosen, types, runDataTypes, outputFormat);
    };
    if (m_inputsLeftOut) {
        GPSInputFileList::Check leftOut;
        leftOut.refusal = m_inputsLeftOut;
        checked(leftOut);
        return;
    }
    if (inputs.size() <= kInputsCheckedAtOnce) {
        GPSInputFileList::Check check = GPSInputFileList::check(inputs, inputFormat, formatChosen);
        checked(check);
        return;
    }
    m_check->run(
        [inputs, inputFormat, formatChosen](const std::atomic<bool> &cancelled) -> std::any {
            return GPSInputFileList::check(inputs, inputFormat, formatChosen, &cancelled);
        },
        [this, checked](std::any &result) {
            updateInputFilesLabel();
            updateControls();
            checked(*std::any_cast<GPSInputFileList::Check>(&result));
        });
    updateInputFilesLabel();
    updateControls();
}

void TRVConvertViewController::presentRefusal(QWidget *window, const QString &reason)
{
    PlatformError error;
    error.domain = QStringLiteral("TRVConvert");
    error.code = 1;
    error.localizedDescription = Localization::localizedString(QStringLiteral("Failed to convert GPS data"));
    error.userInfo.insert(PlatformError::kLocalizedFailureReasonKey, reason);
    ErrorPresenter::present(error, window);
}

void TRVConvertViewController::refuse(const QString &reason)
{
    QWidget *window = this->window();
    if (window && window != this)
        presentRefusal(window, reason);
}

void TRVConvertViewController::beginSavePanel(QWidget *window, QStringList inputs,
    const std::optional<QString> &inputFormat, bool formatChosen, const QStringList &types,
    const QStringList &runDataTypes, const QString &outputFormat)
{
    FilePanel::SavePanelOptions options;
    options.allowedFileTypes = types;
    options.canSelectHiddenExtension = true;
    options.canCreateDirectories = true;
    options.nameFieldStringValue = QFileInfo(inputs.first()).completeBaseName() + QLatin1Char('.') + types.first();
    options.directory = defaults().stringForKey(gpsConvertOutputDirectory);

    QPointer<TRVConvertViewController> self(this);
    QPointer<QWidget> owner(window);
    FilePanel::beginSavePanel(window, options,
        [self, owner, inputs, inputFormat, formatChosen, runDataTypes, outputFormat](int response, const QUrl &url) {
            if (!self || response != FilePanel::kResponseOK || !url.isLocalFile())
                return;
            const QString outputPath = url.toLocalFile();
            self->defaults().setObject(folderOfPath(outputPath), gpsConvertOutputDirectory);
            RunLoop::nextTurn(
                self, [self, owner, inputs, inputFormat, formatChosen, runDataTypes, outputFormat, outputPath] {
                    if (self && owner)
                        self->startConversion(
                            owner, inputs, inputFormat, formatChosen, runDataTypes, outputFormat, outputPath);
                });
        });
}

void TRVConvertViewController::startConversion(QWidget *window, const QStringList &inputs,
    const std::optional<QString> &inputFormat, bool inputFormatChosen, const QStringList &types,
    const QString &outputFormat, const QString &outputPath)
{
    auto page = std::make_unique<TRVConvertSheetViewController>();
    page->setInputFormat(inputFormat.value_or(QString()));
    page->setInputFormatChosen(inputFormatChosen);
    page->setInputFilePaths(inputs);
    // The screen has checked the list and left its empty files out.
    page->setInputsChecked(true);
    page->setDataTypes(types);
    page->setOutputFormat(outputFormat);
    page->setOutputFilePath(outputPath);
    QPointer<TRVConvertViewController> self(this);
    TRVSheetStarter::beginSheet(window, std::move(page), [self](TRVSheetController *, qint64) {
        if (self)
            self->setConversionPending(false);
    });
}

void TRVConvertViewController::reset()
{
    setInputFilePaths(std::nullopt);
    UserDefaults factory;
    factory.registerDefaults(factoryDefaults());
    setSelectedInputFormat(factory.stringForKey(gpsConvertSelectedInputFormat));
    setSelectedDataType(static_cast<quint64>(factory.integerForKey(gpsConvertSelectedDataType)));
    setSelectedOutputFormat(static_cast<quint64>(factory.integerForKey(gpsConvertSelectedOutputFormat)));
}

void TRVConvertViewController::updateHelperCredit()
{
    // Only the screen in view speaks for the notes line; a hidden tab would replace the credit of
    // the screen the user sees.
    if (!isVisible())
        return;
    TRVMainViewController *mainView = TRVMainViewController::mainViewOf(this);
    if (!mainView)
        return;
    std::optional<QString> credit;
    if (m_selectedInputFormat) {
        const GPSHelperClass *helperClass
            = GPSConversionHelperManager::helperClassWithInputFormat(*m_selectedInputFormat);
        if (helperClass && helperClass->respondsToCreditString())
            credit = helperClass->creditString();
    }
    mainView->setAdditionalToolCredit(credit);
}
