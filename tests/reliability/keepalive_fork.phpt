--TEST--
Fork with kept connections: the child drops the inherited ones without a word on them, both sides send, every message arrives once, the parent keeps its connection
--SKIPIF--
<?php
if (!function_exists('pcntl_fork')) die('skip needs pcntl');
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

$id = fabric_scenario(['keep_alive' => true]);
// Connections under both TLS profiles, so the child inherits more than one.
$checked = transport_client($id);
$unchecked = transport_client($id);
$unchecked->__sslchecks = 0;
$checked->send('/parent', 'before, checked');
$unchecked->send('/parent', 'before, unchecked');
[$kept_checked, $kept_unchecked] = transport_connections($id);

// A child that sends, and one that leaves at once: neither may touch what the parent holds.
foreach (['sends', 'exits'] as $what) {
    $pid = pcntl_fork();
    if ($pid === 0) {
        $ok = true;
        if ($what === 'sends') {
            for ($i = 0; $i < 5; $i++) {
                $ok = $checked->send('/child', "child $i") === 200 && $ok;
                $ok = $unchecked->send('/child', "child $i, unchecked") === 200 && $ok;
            }
        }
        exit($ok ? 0 : 3);
    }
    $statuses = [];
    for ($i = 0; $i < 5; $i++) {
        $statuses[] = $checked->send('/parent', "parent $what $i");
        $statuses[] = $unchecked->send('/parent', "parent $what $i, unchecked");
    }
    pcntl_waitpid($pid, $child_status);
    echo "child $what: exit ", pcntl_wexitstatus($child_status), ", parent: ", json_encode(array_count_values($statuses)), "\n";
}
// After both children are gone the parent's connections still work, TLS state intact.
var_dump($checked->send('/parent', 'after, checked'), $unchecked->send('/parent', 'after, unchecked'));

$requests = fabric_requests($id);
$bodies = array_column($requests, 'body');
echo count($requests), " requests, ", count(array_unique($bodies)), " distinct\n";
// The connections that carried the messages matching $pattern.
$on = fn(string $pattern) => array_values(array_unique(array_column(
    array_filter($requests, fn($r) => preg_match($pattern, $r['body'])), 'conn')));
$parent_conns = $on('/^(parent|before|after)/');
$checked_parent = $on('/^(parent \w+ \d|before, checked|after, checked)$/');
sort($parent_conns);
$expected = [$kept_checked, $kept_unchecked];
sort($expected);
var_dump($parent_conns === $expected, $checked_parent === [$kept_checked],
         array_intersect($on('/^child/'), $expected) === [], count($on('/^child/')));
?>
--EXPECT--
child sends: exit 0, parent: {"200":10}
child exits: exit 0, parent: {"200":10}
int(200)
int(200)
34 requests, 34 distinct
bool(true)
bool(true)
bool(true)
int(2)
