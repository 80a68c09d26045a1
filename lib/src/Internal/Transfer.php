<?php

declare(strict_types=1);

namespace Mirvo\Internal;

/**
 * What a synchronous send ended with, read from the client right after the call.
 *
 * @internal
 */
final class Transfer
{
    private function __construct(
        public readonly int $status,
        public readonly string $url,
        public readonly int $curlErrno,
        public readonly string $curlError,
        public readonly ?string $body,
    ) {
    }

    public static function after(\Mirvo $client, int $status): self
    {
        $info = $client->getLastResponseInfo();
        $info = is_array($info) ? $info : [];
        return new self(
            $status,
            self::withoutUserInfo((string) ($info['url'] ?? '')),
            (int) ($info['curl_errno'] ?? 0),
            (string) ($info['curl_error'] ?? ''),
            $client->getLastResponse(),
        );
    }

    public function delivered(): bool
    {
        return $this->status >= 200 && $this->status < 300;
    }

    /** No answer, or an answer that says "later": worth another attempt. */
    public function retryable(): bool
    {
        return $this->status === 0 || $this->status === 408 || $this->status === 425 || $this->status === 429
            || $this->status >= 500;
    }

    /** The fabric's id for the message, when its answer carries one. */
    public function messageId(): ?string
    {
        if ($this->body === null || $this->body === '' || $this->body[0] !== '{') {
            return null;
        }
        $answer = json_decode($this->body, true);
        $id = is_array($answer) ? ($answer['id'] ?? null) : null;
        return is_string($id) || is_int($id) ? (string) $id : null;
    }

    public function describe(): string
    {
        $where = $this->url !== '' ? $this->url : 'the fabric';
        if ($this->status !== 0) {
            return sprintf('the fabric answered %d to %s', $this->status, $where);
        }
        if ($this->curlErrno !== 0) {
            return sprintf('no answer from %s: %s (curl error %d)', $where, $this->curlError, $this->curlErrno);
        }
        return sprintf('no answer from %s', $where);
    }

    /** @return array<string, int|string> for a PSR-3 context */
    public function context(): array
    {
        return ['url' => $this->url, 'status' => $this->status, 'curl_errno' => $this->curlErrno,
                'curl_error' => $this->curlError];
    }

    private static function withoutUserInfo(string $url): string
    {
        return (string) preg_replace('#^([a-z][a-z0-9+.-]*://)[^/@]*@#i', '$1', $url);
    }
}
