/*
 * Turns each committed change into its effects: wakes for streams and held polls, Web Push
 * messages and a housekeeping time. Changes are handled one by one in the order given, and nothing
 * here reads the store.
 */
#include "server/api/publisher.h"

#include "server/api/housekeeping.h"
#include "server/api/pusher.h"
#include "server/hub.h"

namespace qp::server {

void Publisher::publish(std::vector<Change>&& changes) {
  // One clock reading serves the whole group. It only sets when a round runs; the round works out
  // retention from the store's own times.
  Millis now = clock_.wall();
  for (const Change& c : changes) {
    switch (c.kind) {
      case Change::Kind::QuestionPut:
        hub_.userEvent(c.userId);
        push_.question(*c.question, "question");
        if (c.question->state == QuestionState::Pending) housekeeping_.schedule(c.question->expiresAt);
        break;
      case Change::Kind::QuestionAnswered:
        push_.question(*c.question, "answered");
        hub_.questionChanged(*c.question);
        hub_.userEvent(c.userId);
        housekeeping_.scheduleRetention(now);
        break;
      case Change::Kind::QuestionExpired:
      case Change::Kind::QuestionWithdrawn:
        // Browsers get the same "expired" push whether the question ran out or was withdrawn.
        push_.question(*c.question, "expired");
        hub_.questionChanged(*c.question);
        hub_.userEvent(c.userId);
        housekeeping_.scheduleRetention(now);
        break;
      case Change::Kind::NotificationPut:
        hub_.userEvent(c.userId);
        push_.notification(*c.notification);
        housekeeping_.scheduleRetention(now);
        break;
      case Change::Kind::ItemsMarked:
        // The user's other screens follow the marks.
        hub_.userEvent(c.userId);
        break;
      case Change::Kind::TokenRevoked:
      // Both kinds are found by the credential's hash; the user's other credentials stay
      // untouched.
      case Change::Kind::BrowserSessionEnded:
        // Its streams close and its held polls answer 401.
        hub_.endCredential(c.credentialHash);
        break;
      case Change::Kind::UserRemoved:
        hub_.endUser(c.userId);
        break;
    }
  }
}

}  // namespace qp::server
