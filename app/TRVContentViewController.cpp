/*
 * Shows help text in one transient popover at a time, anchored beside a button, and loads the
 * bundle's output-notes text for it. The current popover is held through a guarded pointer.
 * showHelpText replaces it, and popoverDidClose clears it. Observations made through
 * observeNotification are kept in a list and removed from the default center when the screen is
 * destroyed.
 */
#include "app/TRVContentViewController.h"

#include "app/TRVTextPopoverViewController.h"
#include "platform/AppBundle.h"
#include "platform/RunLoop.h"

#include <QFile>
#include <QStringDecoder>

namespace {

// The text of a file read as UTF-8; absent when it is missing or not valid UTF-8.
std::optional<QString> utf8ContentsOfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    // Stateless decoding checked with hasError rejects the whole file on any invalid UTF-8
    // sequence, instead of yielding replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

TRVContentViewController::TRVContentViewController(QWidget *parent)
    : QWidget(parent)
{
}

TRVContentViewController::~TRVContentViewController()
{
    // Every observation added through observeNotification is removed here, so no handler bound to
    // this screen runs after it is gone.
    for (NotificationCenter::Token token : m_observations)
        NotificationCenter::defaultCenter().removeObserver(token);
    // Detaching as delegate keeps a popover that outlives the screen from calling popoverDidClose
    // on a destroyed object.
    if (Popover *current = m_popover.data())
        current->setDelegate(nullptr);
}

NotificationCenter::Token TRVContentViewController::observeNotification(
    const QString &name, const void *object, NotificationCenter::Handler handler)
{
    const auto token = NotificationCenter::defaultCenter().addObserver(name, object, std::move(handler), this);
    m_observations.push_back(token);
    return token;
}

void TRVContentViewController::showOutputNotesAction(QWidget *sender)
{
    // Called as a slot with no argument, the signal's sender becomes the anchor. A sender that is
    // not a widget gives null, and the popover then shows unanchored.
    if (!sender)
        sender = qobject_cast<QWidget *>(QObject::sender());
    const auto path = AppBundle::pathForResource(QStringLiteral("OutputNotes"), QStringLiteral("txt"));
    if (!path)
        return;
    const auto text = utf8ContentsOfFile(*path);
    if (text)
        showHelpText(*text, sender);
}

void TRVContentViewController::showHelpText(const QString &text, QWidget *button)
{
    auto *content = new TRVTextPopoverViewController;
    content->setText(text);

    if (Popover *current = m_popover.data()) {
        // The old popover closes without telling this screen.
        current->setDelegate(nullptr);
        current->close();
    }

    // The popover belongs to the screen's window (the main window), whatever window was used last.
    auto *popover = new Popover(window());
    popover->setBehavior(Popover::Behavior::Transient);
    popover->setAnimates(true);
    popover->setContentViewController(content);
    popover->setDelegate(this);
    m_popover = popover;

    // The button may be deleted before the next turn. The guarded pointer then reads null, and the
    // popover is shown with an empty rectangle and no view.
    QPointer<QWidget> target(button);
    RunLoop::nextTurn(popover, [popover, target] {
        QWidget *anchor = target.data();
        if (anchor && anchor->parentWidget())
            popover->showRelativeToRect(anchor->geometry(), anchor->parentWidget(), Popover::RectEdge::MaxX);
        else
            popover->showRelativeToRect(QRect(), nullptr, Popover::RectEdge::MaxX);
    });
}

void TRVContentViewController::popoverDidClose(Popover *popover)
{
    if (!popover)
        return;
    popover->setDelegate(nullptr);
    // Only the current popover clears the pointer, so a replaced one closing late leaves the newer
    // one in place.
    if (popover == m_popover)
        m_popover = nullptr;
}
