// GPSBabel's listing of its formats and options (`gpsbabel -^3`) on arbitrary text: every format it
// reports as readable reads something and is found under any ASCII case of its name, and the options it
// finds belong to formats it knows.
//
// Longest input: 8192 bytes (some twenty lines of the listing).

#include "engine/helpers/GPSBabelFormatList.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const GPSBabelFormatList list = GPSBabelFormatList::fromListing(fuzz::bytes(data, size));
    const QStringList readable = list.readableFormats();
    fuzz::check(!list.isEmpty() || readable.isEmpty(), "an empty list reads nothing");
    for (const QString &name : readable) {
        fuzz::check(name == name.toLower(), "names are kept in lower case");
        fuzz::check(list.canRead(name) && list.canRead(name.toUpper()), "a readable format is found by any case");
        fuzz::check(list.readKinds(name) != 0 && list.readKinds(name) <= 7, "read kinds are kind bits");
    }
    fuzz::check(!list.takesOption(QStringLiteral("\x01no such format"), QStringLiteral("erase")),
        "a format the list lacks takes no option");
    return 0;
}
