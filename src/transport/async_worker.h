// Detached worker threads for sendAsync, counted so that module shutdown can wait for them.
#pragma once

#include "transport/transfer.h"

#include <memory>

// Starts one detached thread that carries out the request and frees it. False when no
// thread could be started; the request is then released here and nothing is sent.
bool start_async_transfer(std::unique_ptr<mirvo_request> request) noexcept;
