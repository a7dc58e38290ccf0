#include "models/json_members.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaType>
#include <QVariant>
#include <cmath>
#include <limits>

namespace quorvel {

namespace {

QString typeName(QJsonValue::Type type) {
    switch (type) {
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("null");
}

ClientFailure wrongType(const QString& key, QJsonValue::Type expected) {
    return ClientFailure::internal(
        QStringLiteral("reply member \"%1\" is not %2").arg(key, typeName(expected)));
}

bool isAbsent(const QJsonValue& value) {
    return value.isNull() || value.isUndefined();
}

// A fraction in its shortest decimal form.
QString fractionText(double value) {
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

bool storedAsInteger(const QJsonValue& value) {
    return value.toVariant().typeId() == QMetaType::LongLong;
}

qint64 cutTowardZero(double value) {
    constexpr double lowest = static_cast<double>(std::numeric_limits<qint64>::lowest());
    constexpr double highest = static_cast<double>(std::numeric_limits<qint64>::max());
    if (value <= lowest) {
        return std::numeric_limits<qint64>::lowest();
    }
    if (value >= highest) {
        return std::numeric_limits<qint64>::max();
    }
    return static_cast<qint64>(std::trunc(value));
}

} // namespace

QString jsonTextForm(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        return storedAsInteger(value) ? QString::number(value.toInteger()) : fractionText(value.toDouble());
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("null");
}

QByteArray jsonStringLiteral(const QString& text) {
    const QByteArray wrapped = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

QByteArray jsonStringArray(const QStringList& texts) {
    return QJsonDocument(QJsonArray::fromStringList(texts)).toJson(QJsonDocument::Compact);
}

ClientResult<bool> boolMember(const QJsonObject& object, const QString& key, bool fallback) {
    const QJsonValue value = object.value(key);
    if (isAbsent(value)) {
        return fallback;
    }
    if (!value.isBool()) {
        return failWith(wrongType(key, QJsonValue::Bool));
    }
    return value.toBool();
}

ClientResult<QString> stringMember(const QJsonObject& object, const QString& key, const QString& fallback) {
    const QJsonValue value = object.value(key);
    if (isAbsent(value)) {
        return fallback;
    }
    if (!value.isString()) {
        return failWith(wrongType(key, QJsonValue::String));
    }
    return value.toString();
}

ClientResult<qint64> integerMember(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (isAbsent(value)) {
        return qint64{0};
    }
    if (!value.isDouble()) {
        return failWith(wrongType(key, QJsonValue::Double));
    }
    return storedAsInteger(value) ? value.toInteger() : cutTowardZero(value.toDouble());
}

ClientResult<double> doubleMember(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (isAbsent(value)) {
        return 0.0;
    }
    if (!value.isDouble()) {
        return failWith(wrongType(key, QJsonValue::Double));
    }
    return value.toDouble();
}

ClientResult<QJsonArray> arrayMember(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (isAbsent(value)) {
        return QJsonArray{};
    }
    if (!value.isArray()) {
        return failWith(wrongType(key, QJsonValue::Array));
    }
    return value.toArray();
}

ClientResult<QStringList> textListMember(const QJsonObject& object, const QString& key) {
    auto array = arrayMember(object, key);
    if (!array) {
        return failWith(array.error());
    }
    QStringList texts;
    texts.reserve(array->size());
    for (const QJsonValue& element : *array) {
        texts.append(jsonTextForm(element));
    }
    return texts;
}

ClientResult<QJsonObject> objectMember(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (!value.isObject()) {
        return failWith(wrongType(key, QJsonValue::Object));
    }
    return value.toObject();
}

ClientResult<void> expectMemberType(const QJsonObject& object, const QString& key, QJsonValue::Type type) {
    const QJsonValue value = object.value(key);
    if (isAbsent(value) || value.type() == type) {
        return {};
    }
    return failWith(wrongType(key, type));
}

template <typename T> T MemberReader::keep(ClientResult<T> result, T fallback) {
    if (result) {
        return std::move(*result);
    }
    if (!failure_) {
        failure_ = result.error();
    }
    return fallback;
}

bool MemberReader::boolean(const QString& key, bool fallback) {
    return keep(boolMember(object_, key, fallback), fallback);
}

QString MemberReader::string(const QString& key, const QString& fallback) {
    return keep(stringMember(object_, key, fallback), fallback);
}

qint64 MemberReader::integer(const QString& key) {
    return keep(integerMember(object_, key), qint64{0});
}

double MemberReader::fraction(const QString& key) {
    return keep(doubleMember(object_, key), 0.0);
}

QStringList MemberReader::textList(const QString& key) {
    return keep(textListMember(object_, key), QStringList{});
}

void MemberReader::expectType(const QString& key, QJsonValue::Type type) {
    auto checked = expectMemberType(object_, key, type);
    if (!checked && !failure_) {
        failure_ = checked.error();
    }
}

} // namespace quorvel
