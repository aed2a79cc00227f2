// The webhook over HTTP: the one route "/webhook" (every method, every
// query) hands the request body and the request's stop token to the Webhook
// and writes its answer. Nothing else is read from the request.
//
// Threads: as the Webhook's Review, on many request tasks at once.
#pragma once

#include "pkg/httpserver/http.h"
#include "pkg/httpserver/router.h"
#include "pkg/identity/keystone/webhook.h"

namespace keystone {

// Answers one request of "/webhook".
void ServeWebhook(Webhook& webhook, httpserver::ResponseWriter& w, const httpserver::Request& r);

// The server's quick handler: answers on the event loop a request of
// "/webhook" that the Webhook's QuickReview takes; false for any other.
bool ServeQuickWebhook(Webhook& webhook, httpserver::ResponseWriter& w, const httpserver::Request& r);

// Writes an answer of the Webhook: a refusal in the server's plain-text
// error form, any other with its content type.
void WriteWebhookAnswer(httpserver::ResponseWriter& w, const WebhookAnswer& answer);

// The routes of the webhook server; `webhook` must outlive the router.
void AddWebhookRoutes(httpserver::Router& router, Webhook& webhook);

}  // namespace keystone
