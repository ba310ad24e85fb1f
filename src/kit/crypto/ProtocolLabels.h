#pragma once

// Every fixed label of the protocol. Each must be identical on every device,
// on the server, at employers and in the browser client, so they live here
// once and nowhere else. Changing any value breaks every stored key and
// envelope.

namespace kestrovalen::labels {

// HKDF salt of every derivation; followed by "|" it starts every envelope's
// associated data.
inline constexpr char protocol[] = "kestrovalen-v1";

// Derivations from the recovery key.
inline constexpr char accountID[] = "account-id";
inline constexpr char signingKey[] = "signing-key";
inline constexpr char masterKeyWrapping[] = "master-key-wrap";
inline constexpr char archiveKeyWrapping[] = "archive-key-wrap";
// Derivations from the master key.
inline constexpr char itemMetadata[] = "item-meta";
inline constexpr char localState[] = "local-state";
// The word an account leaves on a server it moved from or was deleted on.
inline constexpr char accountDeparture[] = "account-departure";
// The id of the document an inbox item is filed as; followed by "|", the
// link's id, "|" and the item's id.
inline constexpr char inboxDocument[] = "inbox-document";
// The id of the document an archived one is imported as; followed by "|",
// the archived document's id, "|" and its content hash (empty when the
// archive names none).
inline constexpr char archiveDocument[] = "archive-document";
// The id a document never sent takes when the server deleted an earlier one
// under its id; followed by "|" and that id.
inline constexpr char documentAgain[] = "document-again";
// Derivation from the recovery key for the employer inbox.
inline constexpr char inboxKey[] = "inbox-key";

// Envelope contexts (followed by "|" and an id where the use binds one).
inline constexpr char masterKeyContext[] = "master-key";
inline constexpr char metadataContext[] = "meta";
inline constexpr char fileContext[] = "file";
inline constexpr char stateContext[] = "state";
inline constexpr char archiveContext[] = "archive";
// An archive record: "|", archive id, "|", sequence number, "|", header hash.
inline constexpr char archiveRecordContext[] = "archive-record";
inline constexpr char pairingContext[] = "pairing";
inline constexpr char webAccessContext[] = "webpair";
inline constexpr char shareContext[] = "share";
inline constexpr char inboxContext[] = "inbox";
// "|" and the account id.
inline constexpr char departureContext[] = "departure";

// The first line of the sign-in proof.
inline constexpr char signIn[] = "kestrovalen-signin-v1\n";
// Prefix of a payslip signature's signed text: protocol label, "|", the use, "|".
inline constexpr char payslipSignature[] = "kestrovalen-v1|payslip|";

// The recovery key's checksum.
inline constexpr char recoveryChecksum[] = "kestrovalen-recovery-checksum";

// Check-code labels: protocol label, "|", the use, "|".
inline constexpr char checkCodePairing[] = "kestrovalen-v1|pairing|";
inline constexpr char checkCodeWebAccess[] = "kestrovalen-v1|webpair|";
inline constexpr char checkCodeInbox[] = "kestrovalen-v1|inbox|";
inline constexpr char checkCodeEmployer[] = "kestrovalen-v1|employer|";

} // namespace kestrovalen::labels
