// Set up before every test file: finds and waits give up only after seconds,
// so a machine busy with other work slows the tests down but never fails them.
import { configure } from '@testing-library/react';

configure({ asyncUtilTimeout: 15000 });
