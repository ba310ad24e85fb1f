/*
 * Writes and reads the sealed word an account leaves on a server. seal puts the time and an
 * optional target into JSON and seals it for the account id; open reverses this with the same key
 * and id, and turns every standard exception on the way into an empty result.
 */
#include "kit/storage/AccountDeparture.h"

#include "kit/core/JsonCoding_p.h"
#include "kit/crypto/MasterKey.h"
#include "kit/network/ServerError.h"
#include "kit/network/ServerJson_p.h"

namespace kestrovalen {

using namespace JsonCoding;

QString AccountDeparture::seal(const MasterKey& master, const QUuid& accountID) const
{
    Json root = Json::object();
    // A deletion is told by the missing key alone; there is no separate flag for it.
    if (to)
        to_json(root["to"], *to);
    root["at"] = fromDate(at);
    return master.sealDeparture(dump(root), accountID);
}

std::optional<AccountDeparture> AccountDeparture::open(QStringView sealed, const MasterKey& master,
    const QUuid& accountID)
{
    try {
        const Json root = parse(master.openDeparture(sealed, accountID));
        const Path top;
        object(root, top);
        AccountDeparture word;
        word.at = date(member(root, "at", top), top.child("at"));
        if (const Json* target = optionalMember(root, "to")) {
            ServerChoice to;
            from_json(*target, to);
            // Checked as a typed address is: the word leads this computer there.
            try {
                to.url = ServerChoice::parse(to.url.toString());
                // Reached only when parse accepts the address; otherwise `to` stays empty and the
                // word keeps its date.
                word.to = to;
            } catch (const ServerError&) {
            }
        }
        return word;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace kestrovalen
