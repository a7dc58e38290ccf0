#pragma once

// Reading members of the backend's JSON replies. A missing or null member takes the caller's
// default; a member of another JSON type is an internal error, never a default.

#include "models/client_failure.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <optional>

namespace quorvel {

// The text form of any JSON value: a string is itself, a boolean "true" or "false", null
// "null", a whole number its decimal digits (Qt's reader keeps 7.0 as the integer 7), a
// fraction its shortest decimal form ("7.5"), an array or object its compact JSON text.
QString jsonTextForm(const QJsonValue& value);

// A text as a JSON string literal (quotes included), escaped as Qt's JSON writer escapes it.
QByteArray jsonStringLiteral(const QString& text);
// Texts as a compact JSON array of strings.
QByteArray jsonStringArray(const QStringList& texts);

ClientResult<bool> boolMember(const QJsonObject& object, const QString& key, bool fallback);
ClientResult<QString> stringMember(const QJsonObject& object, const QString& key, const QString& fallback);
// A JSON number as a 64-bit integer, fractions cut toward zero, clamped to the 64-bit range.
ClientResult<qint64> integerMember(const QJsonObject& object, const QString& key);
ClientResult<double> doubleMember(const QJsonObject& object, const QString& key);
// An array whose elements each become their text form; missing or null gives an empty list.
ClientResult<QStringList> textListMember(const QJsonObject& object, const QString& key);
// An array kept as it is; missing or null gives an empty array.
ClientResult<QJsonArray> arrayMember(const QJsonObject& object, const QString& key);
// An object member; missing or null is an internal error as well as a wrong type.
ClientResult<QJsonObject> objectMember(const QJsonObject& object, const QString& key);
// Checks that a member is of the given type when present; the value itself is not kept.
ClientResult<void> expectMemberType(const QJsonObject& object, const QString& key, QJsonValue::Type type);

// Reads the members of one object in turn and keeps the first failure, so that a decoder lists
// its members plainly and checks once at the end. After a failure every read returns its
// default and the record must be thrown away.
class MemberReader {
public:
    explicit MemberReader(const QJsonObject& object) : object_(object) {}
    // The reader keeps a reference to the object, so a temporary would be gone at once.
    explicit MemberReader(QJsonObject&&) = delete;

    bool boolean(const QString& key, bool fallback);
    QString string(const QString& key, const QString& fallback);
    qint64 integer(const QString& key);
    double fraction(const QString& key);
    QStringList textList(const QString& key);
    void expectType(const QString& key, QJsonValue::Type type);

    // The first failure, if any.
    const std::optional<ClientFailure>& failure() const { return failure_; }

private:
    template <typename T> T keep(ClientResult<T> result, T fallback);

    const QJsonObject& object_;
    std::optional<ClientFailure> failure_;
};

} // namespace quorvel
