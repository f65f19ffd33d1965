#pragma once

#include <QMainWindow>

class TRVContentViewController;
class TRVMainViewController;
class TRVTabViewController;

// The tab identifiers of the main window.
inline const QString TRVImportTabIdentifier = QStringLiteral("import");
inline const QString TRVConvertTabIdentifier = QStringLiteral("convert");

// The main window: the main view with its tab controller, whose two tabs hold the import screen and
// the convert screen, and the tab controller's toolbar. The window is never restored at the next
// start; its keyboard order follows its layout. Its height follows its content, so it never shows
// empty space below a screen.
class TRVMainWindowController : public QMainWindow
{
    Q_OBJECT
public:
    // Takes ownership of both screens.
    TRVMainWindowController(
        TRVContentViewController *importScreen, TRVContentViewController *convertScreen, QWidget *parent = nullptr);
    ~TRVMainWindowController() override;

    TRVMainViewController *mainViewController() const { return m_mainView; }
    TRVTabViewController *tabViewController() const { return m_tabs; }

    // Makes the window exactly as tall as its content needs at its present width: the current screen
    // and the notes line, whose wrapping depends on the width. Runs whenever the layout changes or the
    // width does.
    void fitHeightToContent();

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void windowDidLoad();

    TRVTabViewController *m_tabs = nullptr;
    TRVMainViewController *m_mainView = nullptr;
};
