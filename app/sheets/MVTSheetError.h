#pragma once

#include <QString>

#include <optional>

// One error registered on a sheet: a headline and, when there is one, its explanation (for
// example the text an external tool wrote to its error stream).
class MVTSheetError
{
public:
    MVTSheetError(const QString &message, const std::optional<QString> &detail);
    static MVTSheetError errorWithMessage(const QString &message, const std::optional<QString> &detail);

    const QString &message() const { return m_message; }
    const std::optional<QString> &detail() const { return m_detail; }

private:
    QString m_message;
    std::optional<QString> m_detail;
};
