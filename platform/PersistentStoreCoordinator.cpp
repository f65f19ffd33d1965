#include "platform/PersistentStoreCoordinator.h"

#include "platform/BoundedRead.h"
#include "platform/EntityDescription.h"
#include "platform/FileReplacer.h"
#include "platform/FileStaging.h"
#include "platform/ManagedObjectModel.h"
#include "platform/PropertyList.h"
#include "platform/RegularFile.h"
#include "platform/XmlEntityGuard.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr auto kRootElement = "objectstore";
constexpr auto kFormatVersion = "1";

// Texts that XML 1.0 cannot carry unchanged: control characters (a carriage return would come back
// as a line feed), lone surrogates and the two non-characters.
bool needsEncoding(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if ((c < 0x20 && c != u'\t' && c != u'\n') || c == 0xFFFE || c == 0xFFFF)
            return true;
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= text.size() || !QChar::isLowSurrogate(text.at(i + 1).unicode()))
                return true;
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return true;
        }
    }
    return false;
}

// Keys are attributes, where XML also normalizes tabs and line feeds.
bool keyNeedsEncoding(const QString &key)
{
    return needsEncoding(key) || key.contains(QLatin1Char('\t')) || key.contains(QLatin1Char('\n'));
}

QString base64(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

void writeKey(QXmlStreamWriter &xml, const QString *key)
{
    if (!key)
        return;
    if (keyNeedsEncoding(*key))
        xml.writeAttribute(QStringLiteral("key64"), base64(*key));
    else
        xml.writeAttribute(QStringLiteral("key"), *key);
}

void writeValue(QXmlStreamWriter &xml, const QVariant &value, const QString *key)
{
    switch (PropertyList::kindOf(value)) {
    case PropertyList::Kind::Invalid:
        return;
    case PropertyList::Kind::Dictionary: {
        xml.writeStartElement(QStringLiteral("dict"));
        writeKey(xml, key);
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            writeValue(xml, it.value(), &it.key());
        xml.writeEndElement();
        return;
    }
    case PropertyList::Kind::Array: {
        xml.writeStartElement(QStringLiteral("array"));
        writeKey(xml, key);
        for (const QVariant &element : value.toList())
            writeValue(xml, element, nullptr);
        xml.writeEndElement();
        return;
    }
    case PropertyList::Kind::String: {
        const QString text = value.toString();
        xml.writeStartElement(QStringLiteral("string"));
        writeKey(xml, key);
        if (needsEncoding(text)) {
            xml.writeAttribute(QStringLiteral("encoding"), QStringLiteral("base64"));
            xml.writeCharacters(base64(text));
        } else {
            xml.writeCharacters(text);
        }
        xml.writeEndElement();
        return;
    }
    case PropertyList::Kind::Integer:
        xml.writeStartElement(QStringLiteral("integer"));
        writeKey(xml, key);
        xml.writeCharacters(QString::number(value.toLongLong()));
        xml.writeEndElement();
        return;
    case PropertyList::Kind::Real:
        xml.writeStartElement(QStringLiteral("real"));
        writeKey(xml, key);
        xml.writeCharacters(QString::number(value.toDouble(), 'g', 17));
        xml.writeEndElement();
        return;
    case PropertyList::Kind::Boolean:
        xml.writeStartElement(value.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
        writeKey(xml, key);
        xml.writeEndElement();
        return;
    case PropertyList::Kind::Date:
        xml.writeStartElement(QStringLiteral("date"));
        writeKey(xml, key);
        xml.writeCharacters(value.toDateTime().toUTC().toString(Qt::ISODateWithMs));
        xml.writeEndElement();
        return;
    case PropertyList::Kind::Data:
        xml.writeStartElement(QStringLiteral("data"));
        writeKey(xml, key);
        xml.writeCharacters(QString::fromLatin1(value.toByteArray().toBase64()));
        xml.writeEndElement();
        return;
    }
}

class Reader
{
public:
    Reader(const QByteArray &data, const ManagedObjectModel &model)
        : m_xml(data)
        , m_model(model)
    {
    }

    // 0 on success, else the error code with m_problem set.
    int read(QList<PersistentStoreCoordinator::StoredObject> *objects)
    {
        if (!m_xml.readNextStartElement())
            return corrupt(QStringLiteral("no root element"));
        if (m_xml.name() != QLatin1String(kRootElement))
            return corrupt(QStringLiteral("not an object store"));
        const auto attributes = m_xml.attributes();
        if (attributes.value(QLatin1String("format")) != QLatin1String(kFormatVersion)) {
            m_problem = QStringLiteral("unknown store format %1").arg(attributes.value(QLatin1String("format")));
            return PersistentStoreCoordinator::IncompatibleVersionError;
        }
        const QString version = attributes.value(QLatin1String("modelVersion")).toString();
        if (version != m_model.versionIdentifier()) {
            m_problem = QStringLiteral("model version %1, expected %2").arg(version, m_model.versionIdentifier());
            return PersistentStoreCoordinator::IncompatibleVersionError;
        }
        QSet<qint64> numbers;
        while (m_xml.readNextStartElement()) {
            if (m_xml.name() != QLatin1String("object"))
                return corrupt(QStringLiteral("unexpected element %1").arg(m_xml.name()));
            PersistentStoreCoordinator::StoredObject object;
            object.entityName = m_xml.attributes().value(QLatin1String("entity")).toString();
            bool ok = false;
            object.number = m_xml.attributes().value(QLatin1String("id")).toLongLong(&ok);
            const EntityDescription *entity = m_model.entity(object.entityName);
            if (!entity)
                return corrupt(QStringLiteral("unknown entity %1").arg(object.entityName));
            if (!ok || object.number <= 0 || numbers.contains(object.number))
                return corrupt(QStringLiteral("bad object id"));
            numbers.insert(object.number);
            while (m_xml.readNextStartElement()) {
                QString key;
                QVariant value;
                if (!readValue(&value, &key, true))
                    return PersistentStoreCoordinator::FileCorruptError;
                const AttributeDescription *attribute = entity->attribute(key);
                if (!attribute || object.values.contains(key))
                    return corrupt(QStringLiteral("bad attribute %1").arg(key));
                const PropertyList::Kind kind = PropertyList::kindOf(value);
                if ((attribute->type == AttributeDescription::Type::String && kind != PropertyList::Kind::String)
                    || (attribute->type == AttributeDescription::Type::Integer64
                        && kind != PropertyList::Kind::Integer))
                    return corrupt(QStringLiteral("attribute %1 of the wrong kind").arg(key));
                object.values.insert(key, value);
            }
            if (m_xml.hasError())
                break;
            objects->append(object);
        }
        if (!m_xml.hasError()) {
            // Nothing but white space and comments may follow the root element.
            while (!m_xml.atEnd()) {
                m_xml.readNext();
                if (m_xml.isStartElement() || (m_xml.isCharacters() && !m_xml.isWhitespace()))
                    return corrupt(QStringLiteral("content after the root element"));
            }
        }
        if (m_xml.hasError())
            return corrupt(m_xml.errorString());
        return 0;
    }

    const QString &problem() const { return m_problem; }
    qint64 line() const { return m_xml.lineNumber(); }

private:
    int corrupt(const QString &problem)
    {
        if (m_problem.isEmpty())
            m_problem = problem;
        return PersistentStoreCoordinator::FileCorruptError;
    }

    bool readKey(QString *key)
    {
        const auto attributes = m_xml.attributes();
        if (attributes.hasAttribute(QLatin1String("key64"))) {
            *key = QString::fromUtf8(QByteArray::fromBase64(attributes.value(QLatin1String("key64")).toLatin1()));
            return true;
        }
        if (attributes.hasAttribute(QLatin1String("key"))) {
            *key = attributes.value(QLatin1String("key")).toString();
            return true;
        }
        return false;
    }

    bool leafText(QString *text)
    {
        *text = m_xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        if (m_xml.hasError()) {
            corrupt(m_xml.errorString());
            return false;
        }
        return true;
    }

    // Reads the element the reader stands on; a keyed element must carry a key, others none.
    // Dictionaries and arrays nest as deep as a property list may (an attribute value is depth 0).
    bool readValue(QVariant *value, QString *key, bool keyed, int depth = 0)
    {
        if (depth > PropertyList::kMaxDepth) {
            corrupt(QStringLiteral("values nested too deep"));
            return false;
        }
        if (keyed != readKey(key)) {
            corrupt(keyed ? QStringLiteral("value without a key") : QStringLiteral("key in an array"));
            return false;
        }
        const QStringView name = m_xml.name();
        const bool base64Text = m_xml.attributes().value(QLatin1String("encoding")) == QLatin1String("base64");
        QString text;
        if (name == QLatin1String("dict")) {
            QVariantMap map;
            while (m_xml.readNextStartElement()) {
                QString childKey;
                QVariant child;
                if (!readValue(&child, &childKey, true, depth + 1))
                    return false;
                if (map.contains(childKey)) {
                    corrupt(QStringLiteral("duplicate key %1").arg(childKey));
                    return false;
                }
                map.insert(childKey, child);
            }
            *value = map;
        } else if (name == QLatin1String("array")) {
            QVariantList list;
            while (m_xml.readNextStartElement()) {
                QString unused;
                QVariant child;
                if (!readValue(&child, &unused, false, depth + 1))
                    return false;
                list.append(child);
            }
            *value = list;
        } else if (name == QLatin1String("string")) {
            if (!leafText(&text))
                return false;
            *value = base64Text ? QString::fromUtf8(QByteArray::fromBase64(text.toLatin1())) : text;
        } else if (name == QLatin1String("integer")) {
            bool ok = false;
            if (!leafText(&text))
                return false;
            const qlonglong number = text.toLongLong(&ok);
            if (!ok)
                return corrupt(QStringLiteral("bad integer")), false;
            *value = number;
        } else if (name == QLatin1String("real")) {
            bool ok = false;
            if (!leafText(&text))
                return false;
            const double number = text.toDouble(&ok);
            if (!ok)
                return corrupt(QStringLiteral("bad real")), false;
            *value = number;
        } else if (name == QLatin1String("true") || name == QLatin1String("false")) {
            const bool truth = name == QLatin1String("true");
            if (!leafText(&text))
                return false;
            if (!text.isEmpty())
                return corrupt(QStringLiteral("text in a truth value")), false;
            *value = truth;
        } else if (name == QLatin1String("date")) {
            if (!leafText(&text))
                return false;
            const QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
            if (!date.isValid())
                return corrupt(QStringLiteral("bad date")), false;
            *value = date.toUTC();
        } else if (name == QLatin1String("data")) {
            if (!leafText(&text))
                return false;
            auto decoded = QByteArray::fromBase64Encoding(text.toLatin1());
            if (!decoded)
                return corrupt(QStringLiteral("bad data")), false;
            *value = *decoded;
        } else {
            corrupt(QStringLiteral("unknown value kind %1").arg(name));
            return false;
        }
        if (m_xml.hasError()) {
            corrupt(m_xml.errorString());
            return false;
        }
        return true;
    }

    QXmlStreamReader m_xml;
    const ManagedObjectModel &m_model;
    QString m_problem;
};

const QString kDamagedDescription = QStringLiteral("The store file \u201c%1\u201d is damaged or is not a store file.");

PlatformError storeError(int code, const QString &description, const QString &reason)
{
    PlatformError error;
    error.domain = QString::fromLatin1(PersistentStoreCoordinator::kErrorDomain);
    error.code = code;
    error.localizedDescription = description;
    error.userInfo.insert(QStringLiteral("NSLocalizedDescription"), description);
    if (!reason.isEmpty())
        error.userInfo.insert(PlatformError::kLocalizedFailureReasonKey, reason);
    return error;
}

} // namespace

PersistentStoreCoordinator::PersistentStoreCoordinator(const ManagedObjectModel *model)
    : m_model(model)
{
}

bool PersistentStoreCoordinator::addPersistentStore(const QString &path, PlatformError *error)
{
    QList<StoredObject> objects;
    // Only a regular file is a store: a FIFO at the path cannot hold up the caller.
    int openError = 0;
    const int fd = RegularFile::openForReading(path, &openError);
    const QFileInfo info(path);
    const QString fileName = info.fileName();
    const QString cannotOpen = QStringLiteral("The store file \u201c%1\u201d could not be opened.").arg(fileName);
    if (fd < 0 && openError == ENOENT) {
        // Missing is an empty store, but only where a store can be made: not behind a link that
        // leads nowhere, nor in a folder that is not there.
        QString reason;
        if (info.isSymLink())
            reason = QStringLiteral("It is a symbolic link to \u201c%1\u201d, which does not exist.")
                         .arg(info.symLinkTarget());
        else if (!info.dir().exists())
            reason = QStringLiteral("Its folder \u201c%1\u201d does not exist.").arg(info.absolutePath());
        if (!reason.isEmpty()) {
            if (error)
                *error = storeError(FileReadError, cannotOpen, reason);
            return false;
        }
    }
    if (fd >= 0 || openError != ENOENT) {
        if (fd < 0) {
            if (error)
                *error = storeError(FileReadError, cannotOpen,
                    openError ? FileStaging::errorText(openError) : QStringLiteral("It is not a regular file."));
            return false;
        }
        QFile file;
        if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            if (error)
                *error = storeError(FileReadError, cannotOpen, file.errorString());
            return false;
        }
        // Far beyond any real store: refused unread.
        if (file.size() > kMaximumFileSize) {
            if (error) {
                *error = storeError(FileTooLargeError,
                    QStringLiteral("The store file \u201c%1\u201d is too large to be a preset store.").arg(fileName),
                    QStringLiteral("The file is larger than %1 MiB.").arg(kMaximumFileSize / (1024 * 1024)));
                error->userInfo.insert(QStringLiteral("NSFilePath"), path);
            }
            return false;
        }
        const QByteArray data = BoundedRead::readAll(file, kMaximumFileSize);
        if (file.error() != QFileDevice::NoError) {
            if (error)
                *error = storeError(FileReadError,
                    QStringLiteral("The store file \u201c%1\u201d could not be read.").arg(fileName),
                    file.errorString());
            return false;
        }
        PlatformError readError;
        if (!deserialize(data, &objects, &readError)) {
            if (error) {
                *error = readError;
                error->localizedDescription = error->localizedDescription.arg(fileName);
                error->userInfo.insert(QStringLiteral("NSLocalizedDescription"), error->localizedDescription);
                error->userInfo.insert(QStringLiteral("NSFilePath"), path);
            }
            return false;
        }
    }
    m_path = path;
    m_storedObjects = objects;
    return true;
}

bool PersistentStoreCoordinator::deserialize(
    const QByteArray &data, QList<StoredObject> *objects, PlatformError *error) const
{
    objects->clear();
    // Refused before the reader could expand a reference to an entity the file declares.
    if (const auto refusal = XmlEntityGuard::refusal(data)) {
        if (error)
            *error = storeError(FileCorruptError, kDamagedDescription, *refusal);
        return false;
    }
    Reader reader(data, *m_model);
    const int code = reader.read(objects);
    if (code == 0)
        return true;
    if (error) {
        if (code == IncompatibleVersionError)
            *error = storeError(code,
                QStringLiteral("The store file \u201c%1\u201d was made by another version of the "
                               "application and cannot be opened."),
                reader.problem());
        else
            *error = storeError(
                code, kDamagedDescription, QStringLiteral("Line %1: %2").arg(reader.line()).arg(reader.problem()));
    }
    objects->clear();
    return false;
}

QByteArray PersistentStoreCoordinator::serialize(const QList<StoredObject> &objects) const
{
    QByteArray data;
    QXmlStreamWriter xml(&data);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(1);
    xml.writeStartDocument();
    xml.writeStartElement(QLatin1String(kRootElement));
    xml.writeAttribute(QStringLiteral("format"), QLatin1String(kFormatVersion));
    xml.writeAttribute(QStringLiteral("modelVersion"), m_model->versionIdentifier());
    for (const StoredObject &object : objects) {
        xml.writeStartElement(QStringLiteral("object"));
        xml.writeAttribute(QStringLiteral("entity"), object.entityName);
        xml.writeAttribute(QStringLiteral("id"), QString::number(object.number));
        // Attributes in the model's order, so that equal contents give equal files.
        const EntityDescription *entity = m_model->entity(object.entityName);
        if (entity) {
            for (const AttributeDescription &attribute : entity->attributes()) {
                const auto it = object.values.constFind(attribute.name);
                if (it != object.values.cend())
                    writeValue(xml, it.value(), &attribute.name);
            }
        }
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return data;
}

bool PersistentStoreCoordinator::writeObjects(const QList<StoredObject> &objects, PlatformError *error)
{
    if (!writeStoreFile(objects, error))
        return false;
    m_storedObjects = objects;
    return true;
}

bool PersistentStoreCoordinator::writeStoreFile(const QList<StoredObject> &objects, PlatformError *error) const
{
    if (m_path.isEmpty()) {
        if (error)
            *error = storeError(NoStoreError, QStringLiteral("There is no store file to save to."), QString());
        return false;
    }
    const QString fileName = QFileInfo(m_path).fileName();
    const QByteArray data = serialize(objects);
    if (data.size() > kMaximumSavedSize) {
        if (error)
            *error = storeError(FileWriteError,
                QStringLiteral("The store file \u201c%1\u201d could not be saved.").arg(fileName),
                QStringLiteral("It would be larger than %1 MiB.").arg(kMaximumSavedSize / (1024 * 1024)));
        return false;
    }
    QString reason;
    if (!FileReplacer::replace(m_path, data, &reason)) {
        if (error)
            *error = storeError(FileWriteError,
                QStringLiteral("The store file \u201c%1\u201d could not be saved.").arg(fileName), reason);
        return false;
    }
    return true;
}

void PersistentStoreCoordinator::setStoredObjects(const QList<StoredObject> &objects)
{
    m_storedObjects = objects;
}

void PersistentStoreCoordinator::moveStore(const QString &path)
{
    m_path = path;
}
