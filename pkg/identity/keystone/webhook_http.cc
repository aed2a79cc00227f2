#include "pkg/identity/keystone/webhook_http.h"

namespace keystone {

void ServeWebhook(Webhook& webhook, httpserver::ResponseWriter& w, const httpserver::Request& r) {
  WriteWebhookAnswer(w, webhook.Review(r.body, r.cancel));
}

bool ServeQuickWebhook(Webhook& webhook, httpserver::ResponseWriter& w, const httpserver::Request& r) {
  // The router's other paths (and their redirects) are left to the router.
  if (r.path != "/webhook") return false;
  std::optional<WebhookAnswer> answer = webhook.QuickReview(r.body);
  if (!answer) return false;
  WriteWebhookAnswer(w, *answer);
  return true;
}

void WriteWebhookAnswer(httpserver::ResponseWriter& w, const WebhookAnswer& answer) {
  if (answer.content_type == kPlainTextContentType) return httpserver::Error(w, answer.body, answer.status);
  w.header().Set("Content-Type", answer.content_type);
  w.WriteHeader(answer.status);
  w.Write(answer.body);
}

void AddWebhookRoutes(httpserver::Router& router, Webhook& webhook) {
  router.Handle("/webhook", [&webhook](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    ServeWebhook(webhook, w, r);
  });
}

}  // namespace keystone
