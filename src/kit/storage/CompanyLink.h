#pragma once

#include "kit/core/Url.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

namespace kestrovalen {

// One joined employer: its id (also naming the inbox token in the keychain),
// name, the server holding its inbox exactly as given when joining, and the
// signing key pinned from its payslips.
struct CompanyLink {
    QString id;
    QString company;
    Url server;
    std::optional<QString> signingKey;

    // A JSON array of links, keys in the order above, "signingKey" left out
    // when absent.
    [[nodiscard]] static QByteArray encode(const std::vector<CompanyLink>& links);
    // Absent unless every element is a whole link.
    [[nodiscard]] static std::optional<std::vector<CompanyLink>> decode(QByteArrayView json);

    friend bool operator==(const CompanyLink&, const CompanyLink&) = default;
};

} // namespace kestrovalen
