#pragma once

#include "support/PrivateMountNamespace.h"

#include <QCoreApplication>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <utility>

// This test binary run again in a private mount namespace of its own, with variables added to its
// environment (they choose its child mode), so that the file systems it mounts are seen by it alone
// and go with it. Needs root: tests first skip where PrivateMountNamespace::refused() says why.
struct PrivateMountChild
{
    bool finished = false;
    int exitCode = -1;
    QString output;
    QString errors;
};

inline PrivateMountChild runInPrivateMounts(const QList<std::pair<QString, QString>> &variables, int timeoutMs = 120000)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : variables)
        environment.insert(name, value);
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral("unshare"),
        {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
            QCoreApplication::applicationFilePath()});
    PrivateMountChild result;
    result.finished = child.waitForFinished(timeoutMs);
    result.exitCode = child.exitCode();
    result.output = QString::fromUtf8(child.readAllStandardOutput());
    result.errors = QString::fromUtf8(child.readAllStandardError());
    return result;
}
