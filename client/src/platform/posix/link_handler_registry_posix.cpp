#include "links/link_handler_registry.h"

namespace quorvel {

namespace {

// Links open the client only where the system has a per-user URL protocol the client writes
// (Windows); a desktop file of the Linux desktops is not written.
class UnsupportedLinkHandlerRegistry final : public LinkHandlerRegistry {
public:
    bool supported() const override { return false; }
    QString registeredCommand() const override { return QString(); }
    std::expected<void, QString> registerProgram(const QString& /*program*/) override {
        return std::unexpected(QStringLiteral("this system has no link registration for the client"));
    }
    std::optional<bool> rememberedAnswer() const override { return std::nullopt; }
    void rememberAnswer(bool /*agreed*/) override {}
};

} // namespace

std::unique_ptr<LinkHandlerRegistry> systemLinkHandlerRegistry() {
    return std::make_unique<UnsupportedLinkHandlerRegistry>();
}

} // namespace quorvel
