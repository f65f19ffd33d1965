// The mount-table parser on arbitrary text. Each entry it finds must survive being written back in
// the table's own escaped form, and the visibility rules must hold for it.
//
// Longest input: 4096 bytes (a mount table of some thirty lines).

#include "fuzz/support/FuzzSupport.h"
#include "platform/VolumeMonitor.h"

namespace {

// A field as the kernel writes it: blanks, tabs, line feeds and backslashes in octal.
QByteArray escaped(const QString &text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\')
            out += '\\' + QByteArray::number(static_cast<unsigned char>(c), 8).rightJustified(3, '0');
        else
            out += c;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = fuzz::bytes(data, size);
    const QList<MountedVolume> volumes = VolumeMonitor::parseMountInfo(text);
    fuzz::check(volumes.size() <= text.count('\n') + 1, "at most one mount per line");

    QByteArray table;
    for (const MountedVolume &volume : volumes) {
        table += QByteArray::number(volume.mountId) + " 1 0:1 / " + escaped(volume.mountPoint) + " rw shared:1 - "
            + escaped(volume.fileSystemType) + ' ' + escaped(volume.source) + " rw\n";

        const bool visible = VolumeMonitor::isUserVisible(volume);
        if (visible)
            fuzz::check(volume.mountPoint.startsWith(QLatin1Char('/')), "a visible volume has an absolute root");
        if (volume.mountPoint == QLatin1String("/"))
            fuzz::check(visible, "the root volume is visible");
    }
    const QList<MountedVolume> again = VolumeMonitor::parseMountInfo(table);
    fuzz::check(again.size() == volumes.size(), "every mount written back is read again");
    for (qsizetype i = 0; i < volumes.size(); ++i) {
        const MountedVolume &a = volumes.at(i);
        const MountedVolume &b = again.at(i);
        fuzz::check(a.mountId == b.mountId && a.mountPoint == b.mountPoint, "the mount reads back the same");
        fuzz::check(a.fileSystemType == b.fileSystemType, "its type reads back the same");
        fuzz::check(a.source == b.source, "its source reads back the same");
    }
    return 0;
}
