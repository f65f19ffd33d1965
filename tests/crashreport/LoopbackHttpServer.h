#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>

// A small HTTP/1.1 server on 127.0.0.1 for tests: records each request and answers every one with
// the configured status and body (one request per connection).
class LoopbackHttpServer : public QObject
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query
        QMap<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
    };

    LoopbackHttpServer()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

    int status = 200;
    QByteArray contentType = "text/plain";
    QByteArray responseBody = "ok";
    // More header lines of every answer, each ending in "\r\n" (a Location, say).
    QByteArray extraHeaders;
    // When set, the body is this many bytes written a piece at a time for as long as the client
    // reads; streamedBytesSent tells how far it came before the client hung up.
    qint64 streamedBodySize = 0;
    qint64 streamedBytesSent = 0;
    QList<Request> requests;

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        if (buffer.size() - headerEnd - 4 < length)
            return;
        request.body = buffer.mid(headerEnd + 4, length);
        m_buffers.remove(socket);
        requests.append(request);
        const qint64 bodySize = streamedBodySize > 0 ? streamedBodySize : responseBody.size();
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: " + contentType
            + "\r\nContent-Length: " + QByteArray::number(bodySize) + "\r\nConnection: close\r\n" + extraHeaders
            + "\r\n";
        if (streamedBodySize > 0) {
            socket->write(reply);
            streamedBytesSent = 0;
            QObject::connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { stream(socket); });
            stream(socket);
            return;
        }
        socket->write(reply + responseBody);
        socket->disconnectFromHost();
    }

    void stream(QTcpSocket *socket)
    {
        const QByteArray piece(256 * 1024, 'x');
        while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 2 * piece.size()
            && streamedBytesSent < streamedBodySize) {
            const qint64 size = std::min<qint64>(piece.size(), streamedBodySize - streamedBytesSent);
            socket->write(piece.constData(), size);
            streamedBytesSent += size;
        }
        if (streamedBytesSent >= streamedBodySize)
            socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QMap<QTcpSocket *, QByteArray> m_buffers;
};
